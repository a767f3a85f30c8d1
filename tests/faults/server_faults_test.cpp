// Faults of the log server: a server that stops listening and comes back,
// that drops or resets connections, that accepts and closes or never reads
// or never accepts, that greets and reads late, that talks garbage; and
// norvlog-server stopped and killed while hosts write flat out. After
// LogFree every message is at the server or in the local files: a
// connection's records count as delivered only once the server closed it in
// order, so a fault costs at most a record at both places, never one lost.
// Each test prints its row of the table (written, at the server, local,
// missing, twice). The host never blocks in a write and never dies of
// SIGPIPE.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_server.h"
#include "faults/log_tally.h"
#include "server/frame_listener.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/norvlogger_c.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FaultServer;
using norvtest::MessageTally;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kClass[] = "Fault";

class ServerFaultsTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A SIGPIPE raised by the library would end this process.
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
  }

  // The settings file of `host`, naming the server at `port`.
  static void UseServer(int port, const char* host = "Default") {
    CLogSettings settings;
    settings.HostName(host);
    settings.ServerUsed(true);
    settings.LogServerIP("127.0.0.1");
    settings.LogServerPort(port);
    const std::string path = std::string("LogConfigs/") + host + ".config";
    ASSERT_TRUE(CLogConfiguration::SaveConfig(&settings, path.c_str()));
  }

  // Writes `count` messages, one every `pace`, calling `before(i)` ahead of
  // message i (and `before(count)` after the last). Keeps the longest write
  // after the first, which creates the logger.
  void WriteMessages(int count, milliseconds pace,
                     const std::function<void(int)>& before,
                     size_t padding = 0) {
    count_ = count;
    for (int i = 0; i <= count; ++i) {
      if (before) before(i);
      if (i == count) break;
      std::string text = norvtest::TallyText(0, i, padding);
      Clock::time_point start = Clock::now();
      EXPECT_TRUE(WriteLog(kClass, text.c_str(), WARNING));
      if (i > 0) longestWrite_ = std::max(longestWrite_, Clock::now() - start);
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
  }

  // LogFree, timed.
  void Free() {
    Clock::time_point start = Clock::now();
    LogFree();
    freeTime_ = Clock::now() - start;
  }

  // Counts the messages at the server (given as texts) and in the local
  // files; prints and records where they went.
  MessageTally Account(const std::vector<std::string>& atServer) {
    MessageTally server(1, count_);
    server.BeginSource();
    for (const std::string& text : atServer) server.AddText(text);
    return Account(server);
  }
  MessageTally Account(const MessageTally& server) {
    MessageTally local(1, count_);
    local.AddLogDirectory("Log", kClass);
    MessageTally both = server;
    both.AddLogDirectory("Log", kClass);
    const long longest =
        std::chrono::duration_cast<milliseconds>(longestWrite_).count();
    const long freeing =
        std::chrono::duration_cast<milliseconds>(freeTime_).count();
    std::printf(
        "%s: %d written; at the server %ld, in local files %ld, missing %ld, "
        "twice %ld; longest write %ld ms, LogFree %ld ms\n",
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), count_,
        server.Found(), local.Found(), both.Missing(), both.Twice(), longest,
        freeing);
    RecordProperty("written", count_);
    RecordProperty("at_server", static_cast<int>(server.Found()));
    RecordProperty("local", static_cast<int>(local.Found()));
    RecordProperty("missing", static_cast<int>(both.Missing()));
    RecordProperty("twice", static_cast<int>(both.Twice()));
    std::printf("TABLE|%s|%d|%ld|%ld|%ld|%ld\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                count_, server.Found(), local.Found(), both.Missing(),
                both.Twice());
    // A write only queues: one that waited for the network would take at
    // least the 3 s send time-out.
    EXPECT_LT(longest, 2000);
    EXPECT_EQ(both.Torn(), 0);
    EXPECT_EQ(both.Foreign(), 0);
    EXPECT_EQ(both.Missing(), 0);
    return both;
  }

  void Report(const FaultServer& server) {
    FaultServer::Counts c = server.GetCounts();
    std::printf(
        "  server: %ld connections, %ld closed by the fault, %ld heartbeats, "
        "%ld settings frames, %ld message frames, %ld cut inside a frame\n",
        c.connections, c.faultClosed, c.heartbeats, c.settings, c.messages,
        c.partialFrames);
  }

  int count_ = 0;
  Clock::duration longestWrite_{};
  Clock::duration freeTime_{};
};

// The server stops listening twice: once resetting what the kernel had
// queued for it (it had stopped accepting a little before), once taking it.
TEST_F(ServerFaultsTest, StopsListeningAndListensAgainLosingNothing) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  UseServer(server.Port());
  FaultServer::Plan holdQueue;
  holdQueue.neverAccept = true;
  WriteMessages(1000, milliseconds(3), [&](int i) {
    if (i == 150) server.SetPlan(holdQueue);
    if (i == 250) {
      server.StopListening(true);
      server.SetPlan(FaultServer::Plan());
    }
    if (i == 600) server.StopListening(false);
    if (i == 400 || i == 700) {
      ASSERT_TRUE(server.StartListening());
    }
  });
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
}

struct DropCase {
  const char* name;
  FaultServer::Plan plan;
  int messages;
  int pace;
  bool closesConnections;
};

class DroppedConnectionsTest : public ServerFaultsTest,
                               public ::testing::WithParamInterface<DropCase> {
};

// Connections closed with unread data, or reset after some frames: what
// they carried goes to the local files as well. A server that sends first
// (a greeting, garbage) and reads late: the client reads and drops what it
// sent, so that closing does not reset the server's unread input.
TEST_P(DroppedConnectionsTest, LosesNothing) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetPlan(GetParam().plan);
  UseServer(server.Port());
  WriteMessages(GetParam().messages, milliseconds(GetParam().pace), [&](int i) {
    // The fault ends halfway, so that the server gets records again.
    if (i == GetParam().messages / 2) server.SetPlan(FaultServer::Plan());
  });
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
  if (GetParam().closesConnections) {
    EXPECT_GT(server.GetCounts().faultClosed, 0);
  }
}

// Reads of 256 bytes, so that a connection is dropped with bytes unread.
FaultServer::Plan DropAfter(int reads, int times, bool reset) {
  FaultServer::Plan plan;
  plan.readSize = 256;
  plan.closeAfterReads = reads;
  plan.faultyConnections = times;
  plan.reset = reset;
  return plan;
}

FaultServer::Plan ResetAfterFrames(int frames) {
  FaultServer::Plan plan;
  plan.resetAfterFrames = frames;
  return plan;
}

FaultServer::Plan CloseAtAccept() {
  FaultServer::Plan plan;
  plan.closeAtAccept = true;
  return plan;
}

FaultServer::Plan GreetAndReadLate() {
  FaultServer::Plan plan;
  plan.greeting = "HELLO from the server\r\n";
  plan.readDelayMs = 300;
  return plan;
}

FaultServer::Plan Garbage() {
  FaultServer::Plan plan;
  plan.garbage = true;
  return plan;
}

const DropCase kDropCases[] = {
    {"CloseAfterTwoReadsThreeTimes", DropAfter(2, 3, false), 400, 5, true},
    {"ResetAfterOneReadThreeTimes", DropAfter(1, 3, true), 400, 5, true},
    // Every connection, heartbeats aside, is reset after its third frame.
    {"ResetAfterThreeFrames", ResetAfterFrames(3), 600, 5, true},
    {"AcceptsAndClosesAtOnce", CloseAtAccept(), 400, 5, true},
    {"GreetsAndReadsLate", GreetAndReadLate(), 400, 5, false},
    {"SendsGarbageBack", Garbage(), 300, 5, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, DroppedConnectionsTest,
                         ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                           return std::string(info.param.name);
                         });

// A server that accepts and stops reading: the kernel buffers fill, a send
// or the wait for the close times out once, and the host goes on to the
// local files; the host's writes still return at once. Once the server
// reads again it has the rest.
TEST_F(ServerFaultsTest, AcceptsAndNeverReadsUntilItWakes) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  UseServer(server.Port());
  FaultServer::Plan plan;
  plan.neverRead = true;
  // 16 KB texts: more than the kernel buffers of one connection hold.
  // Held longer than the wait for a close, so that one runs out.
  WriteMessages(500, milliseconds(8), [&](int i) {
    if (i == 50) server.SetPlan(plan);
    if (i == 460) {
      server.SetPlan(FaultServer::Plan());
      server.ReadAgain();
    }
  }, 16 * 1024);
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
}

// Every slot held: the server stops accepting, the kernel completes
// connections into its small accept queue and then drops the rest; it is
// ended (its queue reset) and started again.
TEST_F(ServerFaultsTest, EverySlotHeld) {
  FaultServer server;
  ASSERT_TRUE(server.Start(4));
  UseServer(server.Port());
  FaultServer::Plan plan;
  plan.neverAccept = true;
  WriteMessages(500, milliseconds(5), [&](int i) {
    if (i == 50) server.SetPlan(plan);
    if (i == 350) {
      server.StopListening(true);
      server.SetPlan(FaultServer::Plan());
      ASSERT_TRUE(server.StartListening());
    }
  });
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
}

// norvlog-server as the peer while two hosts' threads write flat out:
// stopped (it writes what it has read) and started again on the same port,
// then killed and started again.
TEST_F(ServerFaultsTest, NorvlogServerStoppedKilledAndRestarted) {
  norvtest::ServerProcess server;
  const std::string dir = Dir() + "/ServerLog";
  ASSERT_TRUE(server.Start({"--dir", dir})) << server.Output();
  const int port = server.Port();
  UseServer(port);
  // About 2.5 s of writing at up to 100,000 messages a second in all.
  const int kThreads = 2;
  const int kPerThread = 125000;
  count_ = kPerThread;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string text = norvtest::TallyText(t, i);
        WriteLog(kClass, text.c_str(), WARNING);
        written.fetch_add(1);
        // Flat out, in bursts, so that the run outlasts the faults.
        if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  auto at = [&](int share) {
    norvtest::WaitFor([&] { return written.load() >= kThreads * kPerThread * share / 10; },
                      std::chrono::seconds(30));
  };
  at(2);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  at(4);
  ASSERT_TRUE(server.Start({"--dir", dir}, port)) << server.Output();
  at(6);
  server.Stop(SIGKILL);
  at(7);
  ASSERT_TRUE(server.Start({"--dir", dir}, port)) << server.Output();
  for (std::thread& t : threads) t.join();
  Free();
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  MessageTally atServer(kThreads, kPerThread);
  atServer.BeginSource();
  atServer.AddLogDirectory(dir + "/Default", kClass);
  MessageTally local(kThreads, kPerThread);
  local.AddLogDirectory("Log", kClass);
  MessageTally both = atServer;
  both.AddLogDirectory("Log", kClass);
  std::printf(
      "%s: %d written; at the server %ld, in local files %ld, missing %ld, "
      "twice %ld\n",
      "NorvlogServerStoppedKilledAndRestarted", kThreads * kPerThread,
      atServer.Found(), local.Found(), both.Missing(), both.Twice());
  std::printf("TABLE|NorvlogServerStoppedKilledAndRestarted|%d|%ld|%ld|%ld|%ld\n",
              kThreads * kPerThread, atServer.Found(), local.Found(),
              both.Missing(), both.Twice());
  EXPECT_EQ(both.Missing(), 0);
  EXPECT_EQ(both.Torn(), 0);
}

// Nothing listens on the server's port: LogFree does not wait for the
// monitor's first answer (three tries of three refused attempts) longer
// than about a second, and every message is in the local files.
TEST_F(ServerFaultsTest, NothingListeningLogFreeIsQuick) {
  UseServer(norvtest::UnusedPort());
  WriteMessages(100, milliseconds(0), nullptr);
  Free();
  Account(std::vector<std::string>());
  EXPECT_LT(freeTime_, std::chrono::milliseconds(2500));
}

// A host that logs locally does not wait at its end for the monitor of
// another host whose settings name a server that is down.
TEST_F(ServerFaultsTest, LocalHostDoesNotWaitForAnotherHostsServer) {
  UseServer(norvtest::UnusedPort(), "Other");
  WriteMessages(20, milliseconds(0), nullptr);
  std::this_thread::sleep_for(milliseconds(300));
  Free();
  Account(std::vector<std::string>());
  EXPECT_LT(freeTime_, std::chrono::milliseconds(1500));
}

}  // namespace
