// The whole road: the flat functions, the writer, the monitor and the
// forwarding, to a running norvlog-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/norvlogger_c.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using norvtest::ReadFile;

// How often each "m-<thread>-<number>" text occurs in the files below `dir`.
void CountMessages(const std::string& dir, std::map<std::string, int>& counts) {
  // A missing directory counts as holding no messages; the iterator below would throw on it. "Log"
  // may well be missing here when nothing was logged locally.
  if (!std::filesystem::exists(dir)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path().string());
    // In " m-2-17 " the match is the leading space, so the key runs from at + 1 to the next space
    // and is "m-2-17". A text with no space after it ends the scan uncounted.
    for (size_t at = text.find(" m-"); at != std::string::npos;
         at = text.find(" m-", at + 1)) {
      size_t end = text.find(' ', at + 1);
      if (end == std::string::npos) break;
      ++counts[text.substr(at + 1, end - at - 1)];
    }
  }
}

class EndToEndTest : public norvtest::TempDirTest {};

TEST_F(EndToEndTest, EveryMessageOnceAndAllAtTheServer) {
  norvtest::ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "srv", "--stats"}));
  ASSERT_TRUE(SetConfig("LogServerIP", "127.0.0.1"));
  ASSERT_TRUE(SetConfig("ServerPort", std::to_string(server.Port()).c_str()));
  ASSERT_TRUE(SetConfig("ServerUsed", "true"));
  // Records queued before the settings reached the writer would go to the
  // local files; once this one is at the server, every later one goes there.
  ASSERT_TRUE(WriteLog("EndToEnd", "probe", INFO));
  // No HostName is set in this test, so the server files its records under "Default".
  const std::string serverLog = "srv/Default/" + norvtest::Today() + ".log";
  ASSERT_TRUE(norvtest::WaitFor(
      [&] { return ReadFile(serverLog).find("probe") != std::string::npos; },
      std::chrono::seconds(20)))
      << "local: " << ReadFile("Log/" + norvtest::Today() + ".log")
      << " server: " << server.Output();

  const int kThreads = 4;
  const int kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and number make each text unique, so a count of 0 means lost and above 1 means
        // repeated.
        const std::string text =
            "m-" + std::to_string(t) + "-" + std::to_string(i);
        WriteLog("EndToEnd", text.c_str(), INFO);
      }
    });
  }
  // The order matters: all writers end before LogFree, and the server stops after it, so the files
  // counted below no longer grow.
  for (std::thread& thread : threads) thread.join();
  LogFree();
  ASSERT_EQ(server.Stop(), 0);

  std::map<std::string, int> atServer;
  std::map<std::string, int> local;
  CountMessages("srv", atServer);
  CountMessages("Log", local);
  // Sizes are taken before the loop because operator[] inserts absent keys; afterwards localCount
  // would be 10000 even with no local message.
  const size_t atServerCount = atServer.size();
  const size_t localCount = local.size();
  int missing = 0;
  int twice = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string text = "m-" + std::to_string(t) + "-" + std::to_string(i);
      // Summing both places also catches a message that went to the server and to a local file.
      const int seen = atServer[text] + local[text];
      missing += seen == 0 ? 1 : 0;
      twice += seen > 1 ? 1 : 0;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(atServerCount, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(localCount, 0u);
  // 4 * 2500 messages plus the probe give "messages 10001 "; the closing space keeps a longer
  // number from matching.
  EXPECT_NE(server.Output().find(
                "messages " + std::to_string(kThreads * kEach + 1) + " "),
            std::string::npos)
      << server.Output();
}

}  // namespace
