// NorvLogger in the comparison: the class-level write ("class", formats in
// the caller) or the flat C function ("flat", text formatted beforehand),
// with the default settings (Log/<date>.log, rolled at 100 MiB).
#include <cstdio>

#include "harness.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"

namespace {

class NorvAdapter {
 public:
  bool Open(const harness::Options& o, const std::string& target) {
    flat_ = o.api == "flat";
    if (!target.empty()) {
      const size_t colon = target.rfind(':');
      const std::string host = target.substr(0, colon);
      const std::string port = target.substr(colon + 1);
      // The settings change reaches the writer, which then starts the
      // host's status monitor; the first message waits for its first cycle.
      if (!SetConfig("LogServerIP", host.c_str())) return false;
      if (!SetConfig("ServerPort", port.c_str())) return false;
      if (!SetConfig("ServerUsed", "true")) return false;
    } else {
      CNorvLogger::GetInstance();
    }
    return true;
  }

  void Write(int thread, long sequence) {
    if (flat_) {
      char text[256];
      std::snprintf(text, sizeof(text), HARNESS_PRINTF_FORMAT, sequence,
                    harness::UserName(thread));
      WriteLog("Bench", text, INFO);
    } else {
      CNorvLogger::WriteLog("Bench", INFO, HARNESS_PRINTF_FORMAT, sequence,
                            harness::UserName(thread));
    }
  }

  void Close() { LogFree(); }

 private:
  bool flat_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  return harness::Main<NorvAdapter>(argc, argv);
}
