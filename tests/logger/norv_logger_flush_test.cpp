// Flush through the flat LogFlush and CNorvLogger::Flush, and the order of
// the time stamps that the write path gives its records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger_test_support.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "support/temp_dir.h"

namespace {

class FlushTest : public norvtest::TempDirTest {
 protected:
  // The logger is released before the base class cleans up, so that pending lines are written
  // while the test's directory is still in use.
  void TearDown() override {
    LogFree();
    norvtest::TempDirTest::TearDown();
  }
};

// A true result from a flush means that the lines queued before it can be read from the file, with
// no need to release the logger first.
TEST_F(FlushTest, LogFlushAfterAThousandWritesFindsThemInTheFile) {
  char text[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(text, sizeof(text), "line %d", i);
    ASSERT_TRUE(WriteLog("Flush", text, NORVLOG_LEVEL_INFO));
  }
  EXPECT_TRUE(LogFlush(10000));
  // Before LogFree: the logger is still alive.
  EXPECT_EQ(loggertest::ReadLines(norvtest::TodaysLogPath()).size(), 1000u);
  EXPECT_NE(CNorvLogger::GetInstance(), nullptr);
  CNorvLogger::WriteLog("Flush", INFO, "one more");
  EXPECT_TRUE(CNorvLogger::Flush(10000));
  EXPECT_EQ(loggertest::ReadLines(norvtest::TodaysLogPath()).size(), 1001u);
}

// Flushing must not create a logger as a side effect; the absent directory shows that it did not.
// Even a time limit of 0 succeeds, as there is nothing to wait for.
TEST_F(FlushTest, WithoutALoggerThereIsNothingToFlush) {
  EXPECT_TRUE(LogFlush(0));
  EXPECT_FALSE(norvtest::FileExists("Log"));
}

TEST_F(FlushTest, LogFlushReportsAFailedWriteAndTheLoggerGoesOn) {
  // A regular file cannot have a subdirectory, so "blocker/logs" cannot be created and the write
  // has to fail.
  norvtest::WriteFile("blocker", "not a directory");
  ASSERT_TRUE(SetConfig("LogDir", "blocker/logs"));
  ASSERT_TRUE(WriteLog("Flush", "nowhere to go", NORVLOG_LEVEL_INFO));
  EXPECT_FALSE(LogFlush(10000));

  ASSERT_TRUE(SetConfig("LogDir", "Log"));
  ASSERT_TRUE(WriteLog("Flush", "written", NORVLOG_LEVEL_INFO));
  // The earlier failure is not reported again, and the lost line is not written later: the file
  // holds just the one new line.
  EXPECT_TRUE(LogFlush(10000));
  std::vector<std::string> lines =
      loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Flush written"), std::string::npos) << lines[0];
}

TEST_F(FlushTest, LogFlushGivesUpWhenTheTimeRunsOut) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  {
    // With the writer held, the record cannot be written and the 50 ms must run out. Once the
    // scope ends, the same record goes through and the second flush succeeds.
    loggertest::HeldQueue queue(logger->WriterThread());
    ASSERT_TRUE(queue.Held());
    ASSERT_TRUE(WriteLog("Flush", "waits", NORVLOG_LEVEL_INFO));
    EXPECT_FALSE(LogFlush(50));
  }
  EXPECT_TRUE(LogFlush(10000));
}

// Stamps are made as records join the pending list, so the file, which
// keeps the list's order, has them in order whatever the threads do.
TEST_F(FlushTest, TimeStampsFollowTheOrderOfTheFile) {
  const int kThreads = 8;
  const int kPerThread = 5000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      char text[32];
      for (int i = 0; i < kPerThread; ++i) {
        // Half of the records take the flat path and half the class-level one, so the order must
        // hold across both.
        if (i % 2 == 0) {
          std::snprintf(text, sizeof(text), "m%d-%d", t, i);
          WriteLog("Flat", text, NORVLOG_LEVEL_INFO);
        } else {
          CNorvLogger::WriteLog("Class", INFO, "m%d-%d", t, i);
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  LogFree();
  std::vector<std::string> lines =
      loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // The fields have a fixed width and run from year to millisecond, so comparing the text compares
  // the time. The length is 10 for the date, 1 for the blank and 12 for the time. Equal stamps are
  // allowed, as many lines share a millisecond.
  const size_t kStamp = 23;  // "YYYY-MM-DD hh:mm:ss,mmm"
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_LE(lines[i - 1].compare(0, kStamp, lines[i], 0, kStamp), 0)
        << lines[i - 1] << "\n" << lines[i];
  }
}

}  // namespace
