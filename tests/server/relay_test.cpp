// norvlog-server relaying into a real rsyslog over RELP: rsyslogd runs as a
// child of the test on a free loopback port with a configuration written to
// the test's directory (an imrelp input, an omfile output of the raw
// messages). Skipped when rsyslogd, its imrelp module or librelp is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvlog-server/relay.h"
#include "norvlog-server/syslog_message.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_socket.h"
#include "server/loopback_client.h"
#include "server/frame_listener.h"
#include "support/frames.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using norvtest::ServerProcess;
using norvtest::WaitFor;

const char kStamp[] = "2024-03-05 09:07:09,042";
const char kBom[] = "\xEF\xBB\xBF";

std::string FindRsyslogd() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

bool HasImrelp() {
  std::error_code error;
  for (const char* root : {"/usr/lib", "/lib"}) {
    if (std::filesystem::exists(std::string(root) + "/rsyslog/imrelp.so")) {
      return true;
    }
    for (const auto& dir : std::filesystem::directory_iterator(root, error)) {
      if (std::filesystem::exists(dir.path() / "rsyslog" / "imrelp.so")) {
        return true;
      }
    }
  }
  return false;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// rsyslogd in the foreground, writing every message it takes as it came
// (the raw RFC 5424 text) to one file. The main queue is direct, so that
// what imrelp acknowledged is in the file once rsyslogd stops.
class Rsyslog {
 public:
  Rsyslog(const std::string& dir, int port) : dir_(dir), port_(port) {
    std::filesystem::create_directories(dir_ + "/work");
    norvtest::WriteFile(
        dir_ + "/rsyslog.conf",
        "global(workDirectory=\"" + dir_ + "/work\" maxMessageSize=\"64k\")\n"
        "module(load=\"imrelp\")\n"
        "main_queue(queue.type=\"Direct\")\n"
        "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" +
            std::to_string(port_) + "\")\n"
        "action(type=\"omfile\" file=\"" + OutputPath() +
            "\" template=\"raw\")\n");
  }
  ~Rsyslog() { Stop(); }

  std::string OutputPath() const { return dir_ + "/received.log"; }

  // Starts rsyslogd and waits until its input takes connections.
  bool Start() {
    Stop();
    const std::string program = FindRsyslogd();
    std::vector<std::string> args = {program,  "-n", "-f",
                                     dir_ + "/rsyslog.conf", "-i",
                                     dir_ + "/rsyslogd.pid"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) !=
        0) {
      pid_ = -1;
      return false;
    }
    return WaitFor([this] { return Accepts(port_); });
  }

  // Stops rsyslogd by its process id and waits for its end.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(norvtest::ReadFile(OutputPath()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // How often each message text arrived.
  std::map<std::string, int> Texts() const {
    std::map<std::string, int> texts;
    for (const std::string& line : Lines()) {
      const size_t bom = line.find(kBom);
      if (bom != std::string::npos) ++texts[line.substr(bom + 3)];
    }
    return texts;
  }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

std::string Text(const std::string& host, int i) {
  char number[16];
  std::snprintf(number, sizeof(number), "%05d", i);
  return host + " message " + number;
}

// `count` message frames of `host`, texts numbered from `from`.
std::string Frames(const std::string& host, int from, int count) {
  std::string frames;
  CLogObjectMessage message;
  message.HostName(host.c_str());
  message.LogTime(kStamp);
  message.LogLevel(WARNING);
  message.LogCatalog(OPERATION);
  message.ThreadID(6700);
  message.ErrorCode(-3);
  message.LogClassName("Pump");
  for (int i = from; i < from + count; ++i) {
    message.LogMesssage(Text(host, i).c_str());
    frames += norvtest::FrameOf(LOGFRAME_MESSAGE, norvtest::XmlOf(message));
  }
  return frames;
}

size_t Lines(const std::string& path) {
  const std::string text = norvtest::ReadFile(path);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

class RelayTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    norvtest::TempDirTest::SetUp();
    if (!norvserver::CRelay::Available()) GTEST_SKIP() << "built without librelp";
    if (FindRsyslogd().empty() || !HasImrelp()) {
      GTEST_SKIP() << "rsyslogd with imrelp is not installed";
    }
    port_ = norvtest::UnusedPort();
    ASSERT_GT(port_, 0);
    rsyslog_ = std::make_unique<Rsyslog>(Dir() + "/rsyslog", port_);
  }

  std::vector<std::string> ServerArgs() const {
    return {"--dir", "out", "--stats", "--threads", "4", "--relay",
            "relp://127.0.0.1:" + std::to_string(port_)};
  }

  // True once every one of `expected` texts arrived (more than once is
  // allowed after a failure: RELP then sends again what was unanswered).
  bool AllArrived(size_t expected) {
    return WaitFor([&] { return rsyslog_->Texts().size() >= expected; },
                   std::chrono::seconds(30));
  }

  int port_ = 0;
  std::unique_ptr<Rsyslog> rsyslog_;
};

TEST_F(RelayTest, TwoHostsArriveOnceEachInOrderWithTheMapping) {
  ASSERT_TRUE(rsyslog_->Start());
  ServerProcess server;
  ASSERT_TRUE(server.Start(ServerArgs()));
  const int kEach = 10000;
  norvtest::Client a(server.Port());
  norvtest::Client b(server.Port());
  std::thread sendB([&] { EXPECT_TRUE(b.Send(Frames("hostB", 0, kEach))); });
  EXPECT_TRUE(a.Send(Frames("hostA", 0, kEach)));
  sendB.join();
  ASSERT_TRUE(WaitFor([&] { return rsyslog_->Lines().size() >= 2 * kEach; },
                      std::chrono::seconds(30)));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Output().find("relayed 20000 spooled 20000 waiting-bytes 0 "
                                 "spool-full 0 spool-errors 0 session-errors 0"),
            std::string::npos)
      << server.Output();

  const std::vector<std::string> lines = rsyslog_->Lines();
  ASSERT_EQ(lines.size(), 2u * kEach);
  std::map<std::string, int> next;
  for (const std::string& line : lines) {
    const size_t bom = line.find(kBom);
    ASSERT_NE(bom, std::string::npos) << line;
    const std::string host = line.substr(bom + 3, 5);
    ASSERT_EQ(line.substr(bom + 3), Text(host, next[host]++)) << "in order";
  }
  EXPECT_EQ(next["hostA"], kEach);
  EXPECT_EQ(next["hostB"], kEach);

  std::string stamp;
  ASSERT_TRUE(norvserver::AppendSyslogTimestamp(stamp, kStamp));
  const std::string expected =
      "<12>1 " + stamp + " 127.0.0.1 hostA 6700 Pump [norvlog@32473 "
      "LogCatalog=\"OPERATION\" ErrorCode=\"-3\" FromAddr=\"127.0.0.1\" "
      "FromPort=\"" + std::to_string(a.Port()) + "\"] " + kBom +
      Text("hostA", 0);
  bool found = false;
  for (const std::string& line : lines) found = found || line == expected;
  EXPECT_TRUE(found) << "no line " << expected << "\nfirst: " << lines[0];
}

TEST_F(RelayTest, StopRelaysWhatTheServerHolds) {
  ASSERT_TRUE(rsyslog_->Start());
  ServerProcess server;
  ASSERT_TRUE(server.Start(ServerArgs()));
  const int kCount = 5000;
  {
    norvtest::Client client(server.Port());
    ASSERT_TRUE(client.Send(Frames("hostA", 0, kCount)));
    ASSERT_TRUE(client.Delivered());
  }
  // Stopped at once: what it took is stored, spooled and relayed first.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Output().find("relayed 5000 spooled 5000 waiting-bytes 0 "),
            std::string::npos)
      << server.Output();
  EXPECT_TRUE(AllArrived(kCount));
}

TEST_F(RelayTest, ReceiverStoppedAndStartedAgainLosesNothing) {
  ASSERT_TRUE(rsyslog_->Start());
  ServerProcess server;
  ASSERT_TRUE(server.Start(ServerArgs()));
  const int kTotal = 20000;
  const int kBurst = 200;
  norvtest::Client client(server.Port());
  // About three seconds of messages, the receiver away from the first
  // second to the third.
  std::thread sender([&] {
    for (int i = 0; i < kTotal; i += kBurst) {
      EXPECT_TRUE(client.Send(Frames("hostA", i, kBurst)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  rsyslog_->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(rsyslog_->Start());
  sender.join();
  EXPECT_TRUE(AllArrived(kTotal));
  const std::map<std::string, int> texts = rsyslog_->Texts();
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_GE(texts.count(Text("hostA", i)), 1u) << "missing " << i;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Output().find("waiting-bytes 0 "), std::string::npos)
      << server.Output();
  EXPECT_EQ(server.Output().find("session-errors 0"), std::string::npos)
      << "the relay never saw the receiver go: " << server.Output();
}

TEST_F(RelayTest, SpoolOfAStoppedServerIsRelayedAfterBothAreBack) {
  const int kCount = 2000;
  const std::string ownFile = "out/hostA/2024-03-05.log";
  {
    ServerProcess server;
    ASSERT_TRUE(server.Start(ServerArgs()));
    norvtest::Client client(server.Port());
    ASSERT_TRUE(client.Send(Frames("hostA", 0, kCount)));
    ASSERT_TRUE(WaitFor([&] { return Lines(ownFile) == kCount; }));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Output().find("relayed 0 spooled 2000 "), std::string::npos)
        << server.Output();
  }
  ServerProcess again;
  ASSERT_TRUE(again.Start(ServerArgs()));
  ASSERT_TRUE(rsyslog_->Start());
  EXPECT_TRUE(AllArrived(kCount));
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_NE(again.Output().find("relayed 2000 spooled 0 waiting-bytes 0 "),
            std::string::npos)
      << again.Output();
  const std::map<std::string, int> texts = rsyslog_->Texts();
  EXPECT_EQ(texts.size(), static_cast<size_t>(kCount));
  for (const auto& t : texts) EXPECT_EQ(t.second, 1) << t.first;
}

size_t SpoolBytes() {
  size_t bytes = 0;
  std::error_code error;
  for (const auto& f :
       std::filesystem::directory_iterator("out/_relay_spool_", error)) {
    if (f.path().extension() == ".seg") bytes += f.file_size();
  }
  return bytes;
}

TEST_F(RelayTest, FullSpoolHoldsClientsBackUntilTheReceiverIsBack) {
  const int kCount = 8000;
  const std::string ownFile = "out/hostA/2024-03-05.log";
  ServerProcess server;
  std::vector<std::string> args = ServerArgs();
  args[4] = "1";  // one thread: each read is in the spool before the next
  args.insert(args.end(), {"--relay-spool-size", "64K"});
  ASSERT_TRUE(server.Start(args));
  norvtest::Client client(server.Port());
  std::thread sender([&] { client.Send(Frames("hostA", 0, kCount)); });
  // Reading stops at the bound: the client's bytes pile up in its own
  // send queue, and neither the spool nor the server's files grow. The
  // pause only gives a server that went on reading the time to show it
  // (it takes the 3 MB in milliseconds); it cannot fail a sound one.
  ASSERT_TRUE(WaitFor([&] {
    return SpoolBytes() >= 64 * 1024 && client.Unsent() >= 16 * 1024;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(SpoolBytes(), 1024u * 1024);
  EXPECT_LT(Lines(ownFile), static_cast<size_t>(kCount) / 2);
  ASSERT_TRUE(rsyslog_->Start());
  sender.join();
  EXPECT_TRUE(AllArrived(kCount));
  ASSERT_TRUE(WaitFor([&] { return Lines(ownFile) == kCount; }));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Output().find("spool-full 0"), std::string::npos)
      << server.Output();
  EXPECT_NE(server.Output().find("relayed 8000 spooled 8000 waiting-bytes 0 "),
            std::string::npos)
      << server.Output();
}

}  // namespace
