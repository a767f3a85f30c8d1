// glog in the comparison: synchronous, INFO lines to its own files under
// glog/, rolled at 100 MB, with its usual prefix (time, thread, file, line).
#include <glog/logging.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

class GlogAdapter {
 public:
  bool Open(const harness::Options&, const std::string&) {
    mkdir("glog", 0755);
    FLAGS_log_dir = "glog";
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = 3;  // nothing to the terminal
    FLAGS_max_log_size = 100;
    google::InitGoogleLogging("glog_compare");
    return true;
  }

  void Write(int thread, long sequence) {
    LOG(INFO) << "request " << sequence << " handled for user "
              << harness::UserName(thread) << ", status ok";
  }

  void Close() {
    google::FlushLogFiles(google::GLOG_INFO);
    google::ShutdownGoogleLogging();
  }
};

}  // namespace

int main(int argc, char** argv) {
  return harness::Main<GlogAdapter>(argc, argv);
}
