// Faults of the disk: the log directory blocked by a file of its name, a
// LogDir below a regular file, the settings directory blocked, and (when
// not running as root, which ignores permission bits) read-only
// directories. The library keeps running, returns what it always returns,
// prints nothing, leaves the blocking file alone, and logs normally once
// the fault is gone.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "faults/log_tally.h"
#include "faults/output_capture.h"
#include "norvlogger/norvlogger_c.h"
#include "norvlogger/os_log.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FileExists;
using norvtest::MessageTally;
using norvtest::ReadFile;
using norvtest::WriteFile;

const char kClass[] = "Disk";
const int kPerPhase = 10;

std::atomic<int> g_lines{0};
void CountLine(const char*, unsigned int, void*) { ++g_lines; }

class DiskFaultsTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_lines = 0;
    COsLog::GetInstance()->SetPortSink(CountLine, nullptr);
  }
  void TearDown() override {
    COsLog::GetInstance()->SetPortSink(nullptr, nullptr);
    TempDirTest::TearDown();
  }

  // Writes messages [first, first + kPerPhase) at `level`, all accepted.
  static void WritePhase(int first, NorvLogLevel level = WARNING) {
    for (int i = first; i < first + kPerPhase; ++i) {
      EXPECT_TRUE(WriteLog(kClass, norvtest::TallyText(0, i).c_str(), level));
    }
  }

  // Waits until the writer has taken `lines` message lines in hand: each
  // line reaches the diagnostic log before it is filtered or appended.
  static void WaitForLines(int lines) {
    EXPECT_TRUE(norvtest::WaitFor([&] { return g_lines.load() >= lines; }));
  }

  // Tally of the messages in `dir`'s log files.
  static MessageTally Logged(const std::string& dir, int phases) {
    MessageTally tally(1, phases * kPerPhase);
    tally.AddLogDirectory(dir, kClass);
    EXPECT_EQ(tally.Torn(), 0);
    return tally;
  }

  // Each message of phase `phase` was logged exactly once.
  static void ExpectPhaseLogged(const std::string& dir, int phases, int phase) {
    MessageTally tally = Logged(dir, phases);
    EXPECT_EQ(tally.Twice(), 0);
    for (int i = phase * kPerPhase; i < (phase + 1) * kPerPhase; ++i) {
      EXPECT_EQ(tally.Times(0, i), 1) << i << ": " << tally.Summary();
    }
  }
};

TEST_F(DiskFaultsTest, LogDirectoryBlockedByAFile) {
  WriteFile("Log", "not a directory");
  norvtest::OutputCapture output;
  WritePhase(0);
  WaitForLines(kPerPhase);
  // The file in the way is left as it is.
  EXPECT_EQ(ReadFile("Log"), "not a directory");
  ASSERT_EQ(unlink("Log"), 0);
  WritePhase(kPerPhase);
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  ExpectPhaseLogged("Log", 2, 1);
}

TEST_F(DiskFaultsTest, LogDirBelowARegularFile) {
  WriteFile("blocker", "a file");
  norvtest::OutputCapture output;
  EXPECT_TRUE(SetConfig("LogDir", "blocker/logs"));
  WritePhase(0);
  WaitForLines(kPerPhase);
  EXPECT_TRUE(SetConfig("LogDir", "elsewhere"));
  WritePhase(kPerPhase);
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  EXPECT_EQ(ReadFile("blocker"), "a file");
  ExpectPhaseLogged("elsewhere", 2, 1);
  EXPECT_FALSE(FileExists("Log"));
}

TEST_F(DiskFaultsTest, SettingsDirectoryBlockedByAFile) {
  WriteFile("LogConfigs", "not a directory");
  norvtest::OutputCapture output;
  WritePhase(0);
  // A change that cannot be saved would never apply: it is refused.
  EXPECT_FALSE(SetConfig("LogLevel", "ERROR"));
  EXPECT_FALSE(SetConfig("LogLevel", "error"));
  WaitForLines(kPerPhase);
  EXPECT_EQ(ReadFile("LogConfigs"), "not a directory");
  ASSERT_EQ(unlink("LogConfigs"), 0);

  // Once the directory can be made, the change is saved and applies.
  EXPECT_TRUE(SetConfig("LogLevel", "ERROR"));
  WritePhase(kPerPhase, WARNING);  // below ERROR now
  WritePhase(2 * kPerPhase, ERROR);
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  EXPECT_NE(ReadFile("LogConfigs/Default.config").find("<LogLevel>ERROR<"),
            std::string::npos);
  // The messages before the change went out under the defaults (INFO).
  ExpectPhaseLogged("Log", 3, 0);
  ExpectPhaseLogged("Log", 3, 2);
  MessageTally tally = Logged("Log", 3);
  EXPECT_EQ(tally.Found(), 2 * kPerPhase) << tally.Summary();
}

// A day's file deleted behind the library's back: the lines after it go to
// a new file of that name, not into the deleted one.
TEST_F(DiskFaultsTest, LogFileDeletedWhileRunning) {
  norvtest::OutputCapture output;
  WritePhase(0);
  const std::string file = norvtest::TodaysLogPath();
  ASSERT_TRUE(norvtest::WaitFor([&] { return FileExists(file); }));
  WaitForLines(kPerPhase);
  ASSERT_TRUE(
      norvtest::WaitFor([&] { return Logged("Log", 2).Found() == kPerPhase; }));
  ASSERT_EQ(unlink(file.c_str()), 0);
  WritePhase(kPerPhase);
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  ExpectPhaseLogged("Log", 2, 1);
}

// Root writes into read-only directories anyway; the cases above block the
// paths for root too.
TEST_F(DiskFaultsTest, ReadOnlyDirectories) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which ignores permission bits; the "
                    "file-in-the-way cases cover these paths";
  }
  ASSERT_EQ(mkdir("Log", 0555), 0);
  ASSERT_EQ(mkdir("LogConfigs", 0555), 0);
  norvtest::OutputCapture output;
  WritePhase(0);
  EXPECT_TRUE(SetConfig("LogLevel", "WARNING"));
  WaitForLines(kPerPhase);
  EXPECT_FALSE(FileExists("LogConfigs/Default.config"));
  ASSERT_EQ(chmod("Log", 0755), 0);
  ASSERT_EQ(chmod("LogConfigs", 0755), 0);
  EXPECT_TRUE(SetConfig("LogLevel", "WARNING"));
  WritePhase(kPerPhase);
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  EXPECT_TRUE(FileExists("LogConfigs/Default.config"));
  ExpectPhaseLogged("Log", 2, 1);
}

}  // namespace
