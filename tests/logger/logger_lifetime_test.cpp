#include "logger/logger_lifetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger_test_support.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/os_thread.h"
#include "support/temp_dir.h"

using loggertest::HeldQueue;

namespace {

class LoggerLifetimeTest : public norvtest::TempDirTest {
 protected:
  std::vector<std::string> DaysLines() {
    return loggertest::ReadLines(norvtest::TodaysLogPath());
  }
  size_t CountOf(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : DaysLines()) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }
};

// The fork comes while another thread holds the static locks and the
// parent's writer has records in its queue: the child gets a new logger
// under the parent's host name, writes its lines and frees it; the records
// queued at the fork are the parent's and written once.
TEST_F(LoggerLifetimeTest, ChildOfAForkGetsALoggerOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector does not follow threads made after a fork";
#endif
  CNorvLogger* parent = CNorvLogger::GetInstance();
  ASSERT_EQ(parent->SetConfiguration("HostName", "Line7"), CONFIG_UNCHANGED);
  const int kChildLines = 500;
  pid_t pid = -1;
  {
    HeldQueue queue(parent->WriterThread());
    ASSERT_TRUE(queue.Held());
    for (int i = 0; i < 100; ++i)
      CNorvLogger::WriteLog("Parent", INFO, "queued %d", i);
    ASSERT_EQ(queue.Queued().size(), 100u);

    std::atomic<bool> held{false};
    std::thread holder([&] {
      CNorvLogger::s_WriteLogMonitorSection.Enter();
      CLogConfiguration::s_ConfigMonitorSection.Enter();
      held.store(true);
      // The fork below waits for these; a child that inherited them held
      // would hang on its first write.
      COsThread::Sleep(100);
      CLogConfiguration::s_ConfigMonitorSection.Leave();
      CNorvLogger::s_WriteLogMonitorSection.Leave();
    });
    ASSERT_TRUE(norvtest::WaitFor([&] { return held.load(); }));
    pid = fork();
    if (pid == 0) {
      alarm(20);
      CNorvLogger* child = CNorvLogger::GetInstance();
      if (child == parent || child->WriterThread() == parent->WriterThread())
        _exit(2);
      if (std::strcmp(child->HostName(), "Line7") != 0) _exit(3);
      for (int i = 0; i < kChildLines; ++i)
        CNorvLogger::WriteLog("Child", INFO, "line %d", i);
      CNorvLogger::FreeInstance();
      _exit(0);
    }
    holder.join();
    ASSERT_GT(pid, 0);
  }
  CNorvLogger::WriteLog("Parent", INFO, "after the fork");
  int status = loggertest::WaitForChild(pid);
  EXPECT_TRUE(loggertest::EndedWell(status)) << status;
  EXPECT_EQ(parent->HostName(), std::string("Line7"));
  CNorvLogger::FreeInstance();
  EXPECT_EQ(CountOf("Child line "), static_cast<size_t>(kChildLines));
  EXPECT_EQ(CountOf("Parent queued "), 100u);
  EXPECT_EQ(CountOf("Parent after the fork "), 1u);
}

// The exit drain, run while host threads keep writing: it returns, every
// line queued before it is written, and the writes after it are dropped
// until FreeInstance, which still works.
TEST_F(LoggerLifetimeTest, ExitDrainEndsWhileThreadsKeepWriting) {
  for (int i = 0; i < 2000; ++i) CNorvLogger::WriteLog("Queued", INFO, "%d", i);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) CNorvLogger::WriteLog("Busy", INFO, "busy");
    });
  }
  CLoggerLifetime::DrainAtExit();
  EXPECT_EQ(CountOf(" Queued "), 2000u);
  size_t written = DaysLines().size();
  CNorvLogger::WriteLog("Late", INFO, "dropped");
  stop.store(true);
  for (std::thread& thread : busy) thread.join();
  CNorvLogger::FreeInstance();
  EXPECT_EQ(DaysLines().size(), written);
  EXPECT_EQ(CountOf(" Late "), 0u);
}

TEST_F(LoggerLifetimeTest, ExitDrainAfterFreeInstanceDoesNothing) {
  CNorvLogger::WriteLog("Once", INFO, "x");
  CNorvLogger::FreeInstance();
  std::string before = norvtest::ReadFile(norvtest::TodaysLogPath());
  CLoggerLifetime::DrainAtExit();
  EXPECT_EQ(norvtest::ReadFile(norvtest::TodaysLogPath()), before);
  CNorvLogger::WriteLog("Again", INFO, "y");  // a new logger, as ever
  CNorvLogger::FreeInstance();
  EXPECT_EQ(CountOf(" Again y "), 1u);
}

}  // namespace
