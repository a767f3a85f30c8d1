// Settings files that are no regular files: a FIFO and a link to /dev/zero
// among "LogConfigs/". Loading them is refused at once, so the host's first
// write, which loads every settings file, neither hangs nor reads without
// end; the host still logs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/norvlogger_c.h"
#include "support/temp_dir.h"

namespace {

long PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class SettingsFileKindsTest : public norvtest::TempDirTest {
 protected:
  // Runs `body` on a thread of its own; false when it did not end within
  // the bound. A reader stuck opening the FIFO is then set free, as often
  // as it takes, so the thread can be joined.
  static bool EndsInTime(const std::function<void()>& body, const char* fifo) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread host([done, body] {
      body();
      *done = true;
    });
    const bool ended = norvtest::WaitFor([&] { return done->load(); },
                                         std::chrono::seconds(30));
    while (fifo != nullptr && !norvtest::WaitFor([&] { return done->load(); },
                                                 std::chrono::seconds(1))) {
      int fd = open(fifo, O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    host.join();
    return ended;
  }

  // The load of `path` fails and the host's first write, which loads every
  // settings file, logs its line; both in time.
  static void ExpectRefusedAndLogged(const char* path, const char* fifo) {
    EXPECT_TRUE(EndsInTime(
        [path] {
          CLogSettings settings;
          EXPECT_FALSE(CLogConfiguration::LoadConfig(path, &settings));
        },
        fifo));
    EXPECT_TRUE(EndsInTime(
        [] {
          WriteLog("Host", "first line", WARNING);
          LogFree();
        },
        fifo));
    EXPECT_TRUE(Logged());
  }

  static bool Logged() {
    return norvtest::ReadFile("Log/" + norvtest::Today() + ".log")
               .find("first line") != std::string::npos;
  }
};

TEST_F(SettingsFileKindsTest, AFifoDoesNotHangTheFirstWrite) {
  ASSERT_EQ(mkdir("LogConfigs", 0755), 0);
  ASSERT_EQ(mkfifo("LogConfigs/X.config", 0600), 0);
  ExpectRefusedAndLogged("LogConfigs/X.config", "LogConfigs/X.config");
}

TEST_F(SettingsFileKindsTest, ALinkToDevZeroIsRefusedWithoutReading) {
  ASSERT_EQ(mkdir("LogConfigs", 0755), 0);
  ASSERT_EQ(symlink("/dev/zero", "LogConfigs/Y.config"), 0);
  const long before = PeakRssMb();
  ExpectRefusedAndLogged("LogConfigs/Y.config", nullptr);
  EXPECT_LT(PeakRssMb() - before, 64) << "MB more at the peak";
}

}  // namespace
