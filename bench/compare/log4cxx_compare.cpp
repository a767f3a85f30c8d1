// log4cxx in the comparison: an AsyncAppender (blocking, room for 1,048,576
// events) in front of a RollingFileAppender of 100 MiB, lines with the time
// stamp, thread, level and logger name.
#include <log4cxx/asyncappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include "harness.h"

namespace {

class Log4cxxAdapter {
 public:
  bool Open(const harness::Options&, const std::string&) {
    try {
      using namespace log4cxx;
      helpers::Pool pool;
      auto layout = std::make_shared<PatternLayout>(
          LOG4CXX_STR("%d{yyyy-MM-dd HH:mm:ss,SSS} [%t] %p %c %m%n"));
      auto file = std::make_shared<rolling::RollingFileAppender>();
      file->setLayout(layout);
      file->setFile(LOG4CXX_STR("logs/bench.log"));
      file->setMaximumFileSize(100u * 1024u * 1024u);
      file->setMaxBackupIndex(10);
      file->activateOptions(pool);
      auto async = std::make_shared<AsyncAppender>();
      async->setBufferSize(1 << 20);
      async->setBlocking(true);
      async->addAppender(file);
      async->activateOptions(pool);
      logger_ = Logger::getLogger("bench");
      logger_->setAdditivity(false);
      logger_->setLevel(Level::getInfo());
      logger_->addAppender(async);
      return true;
    } catch (...) {
      return false;
    }
  }

  void Write(int thread, long sequence) {
    LOG4CXX_INFO(logger_, "request " << sequence << " handled for user "
                                     << harness::UserName(thread)
                                     << ", status ok");
  }

  // Closing the appenders drains the asynchronous buffer into the file.
  void Close() {
    logger_ = nullptr;
    log4cxx::LogManager::shutdown();
  }

 private:
  log4cxx::LoggerPtr logger_;
};

}  // namespace

int main(int argc, char** argv) {
  return harness::Main<Log4cxxAdapter>(argc, argv);
}
