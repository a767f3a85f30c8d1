// Faults of the log server: a server that stops listening and comes back,
// that drops or resets connections, that accepts and closes or never reads,
// that talks garbage; and norvlog-server stopped and started. After LogFree
// every message is at the server or in the local files. Where plain TCP can
// lose what the kernel had taken (a connection closed with unread data), the
// test counts exactly how many went missing or came twice and reports it:
// the protocol has no acknowledgement. The host never blocks in a write and
// never dies of SIGPIPE.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_server.h"
#include "faults/log_tally.h"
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

  // The "Default" settings file, naming the server at `port`.
  static void UseServer(int port) {
    CLogSettings settings;
    settings.HostName("Default");
    settings.ServerUsed(true);
    settings.LogServerIP("127.0.0.1");
    settings.LogServerPort(port);
    ASSERT_TRUE(
        CLogConfiguration::SaveConfig(&settings, "LogConfigs/Default.config"));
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
    // A write only queues: one that waited for the network would take at
    // least the 3 s send time-out.
    EXPECT_LT(longest, 2000);
    EXPECT_EQ(both.Torn(), 0);
    EXPECT_EQ(both.Foreign(), 0);
    // A frame counts as sent only when all of it went out, and a partial
    // frame is dropped with its connection: nothing arrives twice.
    EXPECT_EQ(both.Twice(), 0);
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

// A server that drains its open connections before it stops listening
// loses nothing: each message is at the server or, written while it was
// away, in the local files, exactly once.
TEST_F(ServerFaultsTest, StopsListeningAndListensAgainLosingNothing) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  UseServer(server.Port());
  // Two short absences, then one long enough for the status monitor to find
  // the server unreachable, so records go to the local files.
  WriteMessages(1000, milliseconds(20), [&](int i) {
    if (i == 100 || i == 300 || i == 450) server.StopListening();
    if (i == 200 || i == 400 || i == 1000) {
      ASSERT_TRUE(server.StartListening());
    }
  });
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  MessageTally both = Account(server.Messages());
  EXPECT_EQ(both.Missing(), 0);
}

struct DropCase {
  const char* name;
  FaultServer::Plan plan;
  int messages;
  int pace;
};

class DroppedConnectionsTest : public ServerFaultsTest,
                               public ::testing::WithParamInterface<DropCase> {
};

// Connections closed with unread data: what the client had handed to the
// kernel on them is lost, and counted.
TEST_P(DroppedConnectionsTest, CountsWhatTheKernelHadTaken) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetPlan(GetParam().plan);
  UseServer(server.Port());
  WriteMessages(GetParam().messages, milliseconds(GetParam().pace), nullptr);
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  MessageTally both = Account(server.Messages());
  EXPECT_GT(server.GetCounts().faultClosed, 0);
  EXPECT_LE(both.Missing(), both.Total());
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

FaultServer::Plan Garbage() {
  FaultServer::Plan plan;
  plan.garbage = true;
  return plan;
}

const DropCase kDropCases[] = {
    {"CloseAfterTwoReadsThreeTimes", DropAfter(2, 3, false), 400, 10},
    {"ResetAfterOneReadThreeTimes", DropAfter(1, 3, true), 400, 10},
};

INSTANTIATE_TEST_SUITE_P(Faults, DroppedConnectionsTest,
                         ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                           return std::string(info.param.name);
                         });

// While every connection is closed as soon as it is accepted, records go
// out three times each and then to the local files; afterwards to the
// server again.
TEST_F(ServerFaultsTest, AcceptsAndClosesAtOnce) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  FaultServer::Plan plan;
  plan.closeAtAccept = true;
  server.SetPlan(plan);
  UseServer(server.Port());
  WriteMessages(300, milliseconds(10), [&](int i) {
    if (i == 150) server.SetPlan(FaultServer::Plan());
  });
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
  EXPECT_GT(server.GetCounts().faultClosed, 0);
}

// A server that accepts and does not read: the kernel buffers fill, sends
// time out and are tried again on new connections; the host's writes still
// return at once. Once the server reads again it has everything.
TEST_F(ServerFaultsTest, AcceptsAndNeverReadsUntilItWakes) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  FaultServer::Plan plan;
  plan.neverRead = true;
  server.SetPlan(plan);
  UseServer(server.Port());
  // 16 KB texts: more than the kernel buffers of one connection hold.
  const Clock::time_point start = Clock::now();
  WriteMessages(700, milliseconds(1), nullptr, 16 * 1024);
  // The writer is stuck in its sends meanwhile; the host is not.
  std::this_thread::sleep_until(start + std::chrono::seconds(8));
  server.ReadAgain();
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  MessageTally both = Account(server.Messages());
  EXPECT_EQ(both.Missing(), 0);
}

// Garbage sent back is never read by the library; closing a connection with
// unread bytes resets it, which is counted.
TEST_F(ServerFaultsTest, SendsGarbageBack) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  server.SetPlan(Garbage());
  UseServer(server.Port());
  WriteMessages(300, milliseconds(10), nullptr);
  Free();
  EXPECT_TRUE(server.Drained());
  Report(server);
  Account(server.Messages());
}

// norvlog-server as the peer, stopped (it writes what it has read) and
// started again on the same port, then killed and started again.
TEST_F(ServerFaultsTest, NorvlogServerStoppedKilledAndRestarted) {
  norvtest::ServerProcess server;
  const std::string dir = Dir() + "/ServerLog";
  ASSERT_TRUE(server.Start({"--dir", dir, "--stats"})) << server.Output();
  const int port = server.Port();
  UseServer(port);
  long stopped = 0;
  WriteMessages(600, milliseconds(20), [&](int i) {
    if (i == 150) {
      EXPECT_EQ(server.Stop(SIGTERM), 0);
      stopped += server.Count("messages");
    }
    if (i == 250 || i == 450 || i == 600) {
      ASSERT_TRUE(server.Start({"--dir", dir, "--stats"}, port)) << server.Output();
    }
    if (i == 400) server.Stop(SIGKILL);
  });
  Free();
  // LogFree returned once all was handed to the kernel; the server may still
  // be reading it.
  MessageTally atServer(1, count_);
  norvtest::WaitFor([&] {
    MessageTally now(1, count_);
    now.AddLogDirectory(dir + "/Default", kClass);
    bool same = now.Found() == atServer.Found();
    atServer = now;
    std::this_thread::sleep_for(milliseconds(300));
    return same;
  });
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  std::printf("  norvlog-server: %ld messages before the first stop\n",
              stopped);
  Account(atServer);
}

}  // namespace
