// Load: many host threads write through the flat functions while another
// thread changes settings, with the files rolling at every mebibyte; once
// into the local files and once to a log server that stays up. Afterwards
// every message is found exactly once, each thread's in order, no line torn.
//
// The size comes from NORVTEST_STRESS_THREADS (16) and
// NORVTEST_STRESS_MESSAGES (50000 per thread); the sanitizer runs use less.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faults/log_tally.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

using norvtest::MessageTally;

const char kClass[] = "Stress";

int EnvOr(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

struct Load {
  int threads = EnvOr("NORVTEST_STRESS_THREADS", 16);
  int perThread = EnvOr("NORVTEST_STRESS_MESSAGES", 50000);
  long Total() const { return static_cast<long>(threads) * perThread; }
};

long PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class StressTest : public norvtest::TempDirTest {
 protected:
  // Writes the load from its threads while one more thread calls SetConfig
  // every `pause` until they are done and it has made `rounds` changes. The
  // messages are WARNING, which every least level that the changes set lets
  // through.
  void RunLoad(std::chrono::milliseconds pause, long rounds) {
    std::atomic<int> running{load_.threads};
    std::atomic<long> refused{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < load_.threads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < load_.perThread; ++i) {
          if (!WriteLog(kClass, norvtest::TallyText(t, i).c_str(), WARNING)) {
            ++refused;
          }
        }
        --running;
      });
    }
    std::thread configurer([&] {
      static const char* const kLevels[] = {"TRACE", "DEBUG", "INFO",
                                            "WARNING"};
      for (long round = 0; running.load() > 0 || round < rounds; ++round) {
        bool ok = true;
        switch (round % 3) {
          case 0:
            ok = SetConfig("LogLevel", kLevels[(round / 3) % 4]);
            break;
          case 1:
            ok = SetConfig("RollingDays", round % 2 ? "7" : "8");
            break;
          default:
            ok = SetConfig("MaxLogFileSize", "1");
        }
        if (!ok) ++refused;
        ++changes_;
        std::this_thread::sleep_for(pause);
      }
    });
    for (std::thread& w : writers) w.join();
    configurer.join();
    EXPECT_EQ(refused.load(), 0);
    LogFree();
  }

  void Report(const char* where, const MessageTally& tally) {
    std::printf("%s: %s; %ld settings changes; peak RSS %ld MB\n", where,
                tally.Summary().c_str(), changes_, PeakRssMb());
    RecordProperty("missing", static_cast<int>(tally.Missing()));
    RecordProperty("twice", static_cast<int>(tally.Twice()));
    RecordProperty("settings_changes", static_cast<int>(changes_));
  }

  Load load_;
  long changes_ = 0;
};

TEST_F(StressTest, LocalFilesHoldEveryMessageOnceInOrder) {
  ASSERT_TRUE(SetConfig("MaxLogFileSize", "1"));
  RunLoad(std::chrono::milliseconds(5), 200);

  MessageTally tally(load_.threads, load_.perThread);
  tally.AddLogDirectory("Log", kClass);
  Report("local files", tally);
  EXPECT_EQ(tally.Missing(), 0);
  EXPECT_EQ(tally.Twice(), 0);
  EXPECT_EQ(tally.Torn(), 0);
  EXPECT_EQ(tally.OutOfOrder(), 0);
  // 1 MiB files: the load rolled over many times.
  if (load_.Total() >= 100000) {
    EXPECT_GT(tally.Files(), 10);
  }
}

TEST_F(StressTest, ServerThatStaysUpGetsEveryMessageOnce) {
  norvtest::ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", Dir() + "/ServerLog", "--stats"})) << server.Output();
  CLogSettings settings;
  settings.HostName("Default");
  settings.ServerUsed(true);
  settings.LogServerIP("127.0.0.1");
  settings.LogServerPort(server.Port());
  settings.MaxLogFileSize(1);
  ASSERT_TRUE(
      CLogConfiguration::SaveConfig(&settings, "LogConfigs/Default.config"));

  // The producers outpace the server: at the pending list's bound, batches
  // would go to the local files. This test is about the server path, so
  // the bound is out of its way.
  CWriteLogThreadTestPeer::Bound(*CNorvLogger::GetInstance()->WriterThread(),
                                 static_cast<size_t>(1) << 40);
  // Each change gives the host a new status monitor, which the writer waits
  // for: fewer changes here.
  RunLoad(std::chrono::milliseconds(250), 20);

  // Everything was handed to the kernel; the server may still be reading.
  const std::string dir = Dir() + "/ServerLog/Default";
  long count = 0;
  norvtest::WaitFor(
      [&] {
        MessageTally partial(load_.threads, load_.perThread);
        partial.AddLogDirectory(dir, kClass);
        if (partial.Found() == count && count >= load_.Total()) return true;
        count = partial.Found();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(server.Stop(SIGTERM), 0);

  MessageTally atServer(load_.threads, load_.perThread);
  atServer.AddLogDirectory(dir, kClass);
  Report("server", atServer);
  MessageTally both = atServer;
  both.AddLogDirectory("Log", kClass);
  Report("server and local files", both);
  EXPECT_EQ(atServer.Found(), load_.Total());
  EXPECT_EQ(both.Missing(), 0);
  EXPECT_EQ(both.Twice(), 0);
  EXPECT_EQ(both.Torn(), 0);
  EXPECT_EQ(server.Count("messages"), load_.Total()) << server.Output();
  EXPECT_EQ(server.Count("refused"), 0) << server.Output();
  // The server writes what each connection brings as it reads; the order of
  // a thread's messages is reported, not required.
  RecordProperty("server_out_of_order",
                 static_cast<int>(atServer.OutOfOrder()));
}

}  // namespace
