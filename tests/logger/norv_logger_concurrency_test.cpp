/*
 * Checks that log writes do not block one another and lose nothing while settings change. The
 * first test parks one write inside its own formatting through a custom printf conversion, then
 * probes the static lock and sends a second write. The second test lets eight threads write while
 * the main thread keeps changing settings. Both release the logger before they read the log,
 * because FreeInstance is what puts the queued lines into the file.
 */
#include <gtest/gtest.h>
#include <printf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger_test_support.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

// A printf conversion "%Y" that stops the formatting thread until the test
// releases it, so the test can look at the locks while a write formats.
struct FormatGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are read and set under the mutex; the condition variable signals a change of either
  // one.
  bool entered = false;
  bool released = false;
};
// Global because a printf handler gets no user pointer through which the test could pass its own
// gate.
FormatGate g_gate;

// Reports its arrival, then sleeps until released is set. The ten-second limit lets the formatting
// thread go on even if the test does not release it. As printf requires of a handler, the result
// is the number of characters written, 5 for "gated".
int PrintGated(FILE* stream, const struct printf_info*, const void* const*) {
  std::unique_lock<std::mutex> lock(g_gate.mutex);
  g_gate.entered = true;
  g_gate.changed.notify_all();
  g_gate.changed.wait_for(lock, std::chrono::seconds(10), [] { return g_gate.released; });
  return std::fprintf(stream, "gated");
}

// Tells printf that the conversion uses up one argument, a pointer, which is why the write passes
// a null void*. The arrays hold n entries, so nothing is stored when n is 0.
int GatedArgInfo(const struct printf_info*, size_t n, int* types, int* sizes) {
  if (n > 0) {
    types[0] = PA_POINTER;
    sizes[0] = sizeof(void*);
  }
  return 1;
}

class ConcurrencyTest : public norvtest::TempDirTest {};

TEST_F(ConcurrencyTest, ClassLevelWriteFormatsWithoutHoldingALock) {
  ASSERT_EQ(register_printf_specifier('Y', PrintGated, GatedArgInfo), 0);
  // Made up front, so that creating the logger is not part of what the parked write is doing.
  CNorvLogger::GetInstance();

  // Not a literal, so the compiler leaves the custom conversion alone.
  std::string format = "%Y";
  std::thread writer([&] {
    CNorvLogger::WriteLog("Fmt", INFO, format.c_str(), static_cast<void*>(nullptr));
  });
  // Only once the handler has been entered is the write known to be in the middle of formatting;
  // probing earlier would prove nothing.
  ASSERT_TRUE(norvtest::WaitFor([] {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    return g_gate.entered;
  }));

  // Tried from this thread while the writer is parked: it fails if the class-level write keeps the
  // section during formatting. Leave must follow a successful entry, or the later writes would
  // block.
  bool staticLockFree = CNorvLogger::s_WriteLogMonitorSection.TryEnter();
  if (staticLockFree) CNorvLogger::s_WriteLogMonitorSection.Leave();
  // A flat write goes on meanwhile.
  std::atomic<bool> flatDone{false};
  std::thread flat([&] {
    WriteLog("Other", "flat", INFO);
    flatDone = true;
  });
  // The result is kept and checked after both joins, so the gate is opened and the threads end
  // whatever the outcome.
  bool flatProceeded = norvtest::WaitFor([&] { return flatDone.load(); },
                                         std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    g_gate.released = true;
  }
  g_gate.changed.notify_all();
  writer.join();
  flat.join();

  EXPECT_TRUE(staticLockFree);
  EXPECT_TRUE(flatProceeded);
  CNorvLogger::FreeInstance();
  std::string text = norvtest::ReadFile(norvtest::TodaysLogPath());
  EXPECT_NE(text.find("Fmt gated "), std::string::npos) << text;
  EXPECT_NE(text.find("Other flat "), std::string::npos) << text;
}

TEST_F(ConcurrencyTest, WritesFromEightThreadsDuringConfigurationLoseNothing) {
  const int kThreads = 8;
  const int kPerThread = 400;
  CNorvLogger::GetInstance();
  std::atomic<int> finished{0};
  // Writes take no lock and may all be done before a first change: they
  // start once one round of changes is under way.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &finished, &go] {
      while (!go.load()) std::this_thread::yield();
      char text[32];
      for (int i = 0; i < kPerThread; ++i) {
        // Half through the flat path, half through the class-level one.
        if (i % 2 == 0) {
          std::snprintf(text, sizeof(text), "m%d-%d", t, i);
          WriteLog("Flat", text, INFO);
        } else {
          CNorvLogger::WriteLog("Class", WARNING, "m%d-%d", t, i);
        }
      }
      // Counted after the thread's last write, so the changes below go on until all the writing is
      // over.
      ++finished;
    });
  }
  int changes = 0;
  // The values alternate with the parity of the counter, 11, 12, 11 and so on, so each round
  // brings real changes instead of repeats that would be ignored.
  do {
    CNorvLogger::SetConfig("RollingDays", changes % 2 == 0 ? "11" : "12");
    go = true;
    CNorvLogger::SetConfig("LogServerIP", changes % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
    CNorvLogger::SetConfig("HostName", changes % 2 == 0 ? "Line7" : "Default");
    ++changes;
  } while (finished.load() < kThreads);
  for (std::thread& w : writers) w.join();
  CNorvLogger::FreeInstance();

  // The line count and the set of texts check different things: with one line lost and another
  // doubled, 3200 lines would remain but only 3199 distinct texts.
  std::set<std::string> seen;
  size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator("Log")) {
    for (const std::string& line : loggertest::ReadLines(entry.path().string())) {
      ++lines;
      // The last " m" starts the message, and at + 1 skips the blank, so the stored text begins
      // like "m3-17".
      size_t at = line.rfind(" m");
      if (at != std::string::npos) seen.insert(line.substr(at + 1));
    }
  }
  EXPECT_GT(changes, 0);
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
