// spdlog in the comparison: its asynchronous logger (one worker thread, a
// queue of 1,048,576 slots, callers block when it is full) with a rotating
// file sink of 100 MiB, or with the TCP sink for the forwarding workload.
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>

#include "harness.h"

namespace {

const size_t kQueueSlots = 1u << 20;

class SpdlogAdapter {
 public:
  bool Open(const harness::Options&, const std::string& target) {
    try {
      spdlog::init_thread_pool(kQueueSlots, 1);
      std::shared_ptr<spdlog::sinks::sink> sink;
      if (target.empty()) {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            "logs/bench.log", 100u * 1024u * 1024u, 10);
      } else {
        const size_t colon = target.rfind(':');
        spdlog::sinks::tcp_sink_config config(
            target.substr(0, colon), std::atoi(target.c_str() + colon + 1));
        sink = std::make_shared<spdlog::sinks::tcp_sink_mt>(config);
      }
      logger_ = std::make_shared<spdlog::async_logger>(
          "bench", sink, spdlog::thread_pool(),
          spdlog::async_overflow_policy::block);
      // Time stamp, thread, level, name: the fields of the other lines.
      logger_->set_pattern("%Y-%m-%d %H:%M:%S.%e [%t] %l %n %v");
      spdlog::register_logger(logger_);
      return true;
    } catch (...) {
      return false;
    }
  }

  void Write(int thread, long sequence) {
    logger_->info(HARNESS_FMT_FORMAT, sequence, harness::UserName(thread));
  }

  void Close() {
    // flush() only queues a flush request; shutdown drains the queue and
    // joins the worker, after which every line is written and flushed.
    logger_->flush();
    logger_.reset();
    spdlog::shutdown();
  }

 private:
  std::shared_ptr<spdlog::async_logger> logger_;
};

}  // namespace

int main(int argc, char** argv) {
  return harness::Main<SpdlogAdapter>(argc, argv);
}
