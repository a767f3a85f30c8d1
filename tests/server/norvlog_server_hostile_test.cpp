// norvlog-server against hostile or failing peers and disks: each fault
// costs only its own connection, the server's memory stays within its
// budget, what could not be stored is counted and never confirmed, and a
// stop is prompt while clients keep sending.
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/output_capture.h"
#include "norvlog-server/frame_budget.h"
#include "norvlog-server/payload_shape.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_socket.h"
#include "server/loopback_client.h"
#include "support/frames.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using norvtest::Client;
using norvtest::FrameOf;
using norvtest::ReadFile;
using norvtest::ServerProcess;
using norvtest::XmlOf;

// A sanitizer's shadow memory and allocator count in the server's figures
// too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

const char kStamp[] = "2024-03-05 09:07:09,042";
const char kDate[] = "2024-03-05";

std::string MessageFrame(const std::string& host, const std::string& text) {
  return norvtest::StampedMessageFrame(host, text, kStamp);
}

std::string LogOf(const std::string& host) {
  return ReadFile("out/" + host + "/" + kDate + ".log");
}

// Sends one message on a connection of its own and waits for the
// confirming close.
bool SendConfirmed(int port, const std::string& host, const std::string& text) {
  Client client(port);
  return client.Send(MessageFrame(host, text)) && client.Finish();
}

// A figure in kB from /proc/<pid>/status, such as "VmHWM"; -1 if none.
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Most descriptors the test may open; false when the limit cannot be
// raised that far.
bool RaiseFileLimit(rlim_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= wanted) return true;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
  files.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// An element with `attributes` attributes, or elements nested `depth`
// deep, or `count` children.
std::string WithAttributes(size_t attributes) {
  std::string xml = "<LogMessage";
  for (size_t i = 0; i < attributes; ++i) {
    xml += " a" + std::to_string(i) + "=\"x\"";
  }
  return xml + "><HostName>h</HostName></LogMessage>";
}
std::string Nested(size_t depth) {
  std::string xml;
  for (size_t i = 0; i < depth; ++i) xml += "<e>";
  for (size_t i = 0; i < depth; ++i) xml += "</e>";
  return xml;
}
std::string Repeated(const std::string& text, size_t count) {
  std::string all;
  for (size_t i = 0; i < count; ++i) all += text;
  return all;
}
std::string WithChildren(size_t count) {
  return "<LogSettings><Filters>" + Repeated("<Filter>f</Filter>", count) +
         "</Filters></LogSettings>";
}

TEST(NorvlogServerPayloadShapeTest, RefusesWhatNoRecordLooksLike) {
  CLogObjectMessage message;
  message.HostName("h");
  message.LogMesssage("a > b, \"quoted\" = 'x'");
  using norvserver::kMaxElementAttributes;
  using norvserver::kMaxPayloadDepth;
  using norvserver::kMaxPayloadElements;
  const struct {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"a message", XmlOf(message), true},
      {"settings with many filters", WithChildren(kMaxPayloadElements - 2),
       true},
      {"too many children", WithChildren(kMaxPayloadElements), false},
      {"attributes at the bound", WithAttributes(kMaxElementAttributes), true},
      {"one attribute too many", WithAttributes(kMaxElementAttributes + 1),
       false},
      {"a hundred thousand attributes", WithAttributes(100000), false},
      {"nesting at the bound", Nested(kMaxPayloadDepth), true},
      {"nesting too deep", Nested(kMaxPayloadDepth + 1), false},
      {"empty elements count too",
       "<r>" + Repeated("<a/>", kMaxPayloadElements) + "</r>", false},
      {"a document type", "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>", false},
      {"'=' and '<' inside values, comments and CDATA",
       "<r a=\"=<=\" b='=='><!-- <a b=c d=e> --><![CDATA[<x y=1 z=2>]]>"
       "<?pi a=b c=d?></r>",
       true},
      {"not XML at all: left to the parser", "<<<unclosed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(norvserver::WithinPayloadShape(c.text.data(), c.text.size()),
              c.within);
  }
}

class NorvlogServerHostileTest : public norvtest::TempDirTest {};

// A frame of 100,000 attributes is refused at once, its connection reset,
// and the good client beside it is served.
TEST_F(NorvlogServerHostileTest, ManyAttributesAreRefusedAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats", "--threads", "2"}));
  Client hostile(server.Port());
  ASSERT_TRUE(hostile.Send(FrameOf(LOGFRAME_MESSAGE, WithAttributes(100000))));
  EXPECT_TRUE(SendConfirmed(server.Port(), "good", "served"));
  EXPECT_TRUE(hostile.ResetByServer());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(LogOf("good").find("served"), std::string::npos);
  EXPECT_EQ(server.Count("refused"), 1);
  EXPECT_EQ(server.Count("messages"), 1);
}

// Eight connections each send a frame of the largest size, held back one
// byte short of its end: a good client is served while they are in
// progress, then all complete. The server's memory stays within its budget
// whether the frames are refused (a flood of empty elements) or stored
// (the largest text the parser takes).
TEST_F(NorvlogServerHostileTest, EightHugeFramesStayWithinTheBudget) {
  const size_t kPayload = CLogSocket::kMaxPayload;
  std::string elements = "<LogMessage>";
  while (elements.size() + 4 + 13 <= kPayload) elements += "<a/>";
  elements += "</LogMessage>";
  const struct {
    const char* name;
    std::string frame;
    bool stored;
  } cases[] = {
      {"empty elements", FrameOf(LOGFRAME_MESSAGE, elements), false},
      {"large texts", MessageFrame("large", std::string(9900000, 'x')), true},
  };
  const long budgetKb = static_cast<long>(
      (norvserver::CFrameBudget::kSmallTotal +
       norvserver::CFrameBudget::kLargeTotal) / 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--dir", "out", "--stats", "--threads", "4"}));
    const int kHostile = 8;
    std::atomic<int> inProgress{0};
    std::atomic<bool> finish{false};
    std::vector<int> confirmed(kHostile, -1);
    std::vector<std::thread> senders;
    for (int k = 0; k < kHostile; ++k) {
      senders.emplace_back([&, k] {
        Client client(server.Port());
        bool sent = client.Send(c.frame.substr(0, c.frame.size() - 1));
        ++inProgress;
        while (sent && !finish) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        confirmed[k] = sent && client.Send(c.frame.substr(c.frame.size() - 1)) &&
                       client.Finish();
      });
    }
    // At least one huge frame is in, but for its last byte.
    ASSERT_TRUE(norvtest::WaitFor([&] { return inProgress > 0; }));
    EXPECT_TRUE(SendConfirmed(server.Port(), "good", c.name));
    EXPECT_NE(LogOf("good").find(c.name), std::string::npos);
    finish = true;
    for (auto& t : senders) t.join();
    const long peakKb = StatusKb(server.Pid(), "VmHWM");
    EXPECT_EQ(server.Stop(), 0);
    for (int k = 0; k < kHostile; ++k) EXPECT_EQ(confirmed[k], c.stored) << k;
    EXPECT_GT(peakKb, 0);
    if (!kSanitized) {
      EXPECT_LT(peakKb, budgetKb) << "the server's peak memory";
    }
    EXPECT_EQ(server.Count("messages"), c.stored ? kHostile + 1 : 1);
    EXPECT_EQ(server.Count("refused"), c.stored ? 0 : kHostile);
  }
}

// 1,100 idle connections take every slot; a new client is still served:
// the connection idle the longest makes room for it, and only as many go
// as come.
TEST_F(NorvlogServerHostileTest, IdleConnectionsMakeRoomForNewOnes) {
  const int kIdle = 1100;
  if (!RaiseFileLimit(kIdle + 200)) {
    GTEST_SKIP() << "cannot open " << kIdle << " connections";
  }
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats"}));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(server.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  EXPECT_TRUE(SendConfirmed(server.Port(), "good", "room made"));
  EXPECT_NE(LogOf("good").find("room made"), std::string::npos);
  // Closed, they end at once; kept open, at the stop's bound.
  idle.clear();
  EXPECT_EQ(server.Stop(), 0);
  const long evicted = server.Count("timeouts");
  EXPECT_GE(evicted, kIdle + 1 - 1024);
  EXPECT_LT(evicted, kIdle / 2);
  EXPECT_EQ(server.Count("messages"), 1);
}

// With a time-out of a second, a connection that sends nothing and one
// that stops in the middle of a frame are reset, the one that keeps
// sending is not.
TEST_F(NorvlogServerHostileTest, IdleConnectionsTimeOut) {
  ServerProcess server;
  ASSERT_TRUE(
      server.Start({"--dir", "out", "--stats", "--idle-timeout", "1"}));
  Client silent(server.Port());
  Client halfFrame(server.Port());
  const std::string frame = MessageFrame("slow", "never ends");
  ASSERT_TRUE(halfFrame.Send(frame.substr(0, frame.size() / 2)));
  Client steady(server.Port());
  std::atomic<bool> stop{false};
  std::thread ticking([&] {
    for (int i = 0; !stop; ++i) {
      steady.Send(MessageFrame("steady", "tick-" + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(silent.ResetByServer());
  EXPECT_TRUE(halfFrame.ResetByServer());
  stop = true;
  ticking.join();
  EXPECT_TRUE(steady.Finish());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.Count("timeouts"), 2);
  EXPECT_EQ(LogOf("slow"), "");
}

// Lines that cannot be written (a host directory that cannot be made, as
// on a disk out of inodes, or a full disk) are counted lost, reported on
// standard error and never confirmed; other hosts are stored, and the host
// is stored again once the fault has passed.
TEST_F(NorvlogServerHostileTest, LinesThatCannotBeWrittenAreLostNotStored) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  norvtest::WriteFile("out/blocked", "a file where the host's directory is");
  const bool full = access("/dev/full", W_OK) == 0;
  if (full) {
    ASSERT_EQ(mkdir("out/full", 0755), 0);
    ASSERT_EQ(symlink("/dev/full",
                      (std::string("out/full/") + kDate + ".log").c_str()),
              0);
  }
  norvtest::OutputCapture errors;
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats"}));
  EXPECT_FALSE(SendConfirmed(server.Port(), "blocked", "no directory"));
  if (full) {
    EXPECT_FALSE(SendConfirmed(server.Port(), "full", "no space"));
  }
  EXPECT_TRUE(SendConfirmed(server.Port(), "fine", "stored"));
  ASSERT_EQ(unlink("out/blocked"), 0);
  EXPECT_TRUE(SendConfirmed(server.Port(), "blocked", "directory made"));
  EXPECT_EQ(server.Stop(), 0);
  const std::string stderrText = errors.Finish();

  EXPECT_EQ(LogOf("blocked").find("no directory"), std::string::npos);
  EXPECT_NE(LogOf("blocked").find("directory made"), std::string::npos);
  EXPECT_NE(LogOf("fine").find("stored"), std::string::npos);
  const long lost = full ? 2 : 1;
  EXPECT_EQ(server.Count("messages"), 2);
  EXPECT_EQ(server.Count("lost"), lost);
  EXPECT_NE(stderrText.find("cannot open out/blocked/"), std::string::npos)
      << stderrText;
  if (full) {
    EXPECT_NE(stderrText.find("cannot write out/full/"), std::string::npos)
        << stderrText;
  }
  EXPECT_NE(stderrText.find(std::to_string(lost) +
                            " messages received could not be stored"),
            std::string::npos)
      << stderrText;
}

// SIGTERM while one client sends batches at full speed, each on a
// connection of its own, and another streams on one connection without
// end: the server exits within its bound, each batch confirmed to the
// client is in the files, and the endless stream is not confirmed.
TEST_F(NorvlogServerHostileTest, StopWhileClientsSendAtFullSpeed) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats", "--threads", "2"}));
  const int port = server.Port();
  const int kBatch = 200;
  std::atomic<int> confirmedBatches{0};
  std::vector<int> confirmed;
  std::thread batches([&] {
    for (int b = 0;; ++b) {
      Client client(port);
      if (!client.Connected()) return;
      std::string batch;
      for (int i = 0; i < kBatch; ++i) {
        batch += MessageFrame("batch", "b" + std::to_string(b) + "-" +
                                           std::to_string(i));
      }
      if (client.Send(batch) && client.Finish()) {
        confirmed.push_back(b);
        ++confirmedBatches;
      }
    }
  });
  bool streamConfirmed = true;
  std::thread stream([&] {
    Client client(port);
    // Whole chunks of frames, so the server never finds it drained.
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += MessageFrame("stream", "flood");
    while (client.Send(chunk)) {
    }
    streamConfirmed = client.Finish();
  });
  ASSERT_TRUE(norvtest::WaitFor([&] { return confirmedBatches >= 5; }));
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - signalled)
                          .count();
  batches.join();
  stream.join();

  // The bound is 3 s; the rest is for writing out what was read.
  EXPECT_LT(tookMs, 8000);
  EXPECT_FALSE(streamConfirmed);
  EXPECT_EQ(server.Count("unfinished"), 1);
  const std::string log = LogOf("batch");
  for (int b : confirmed) {
    for (int i = 0; i < kBatch; ++i) {
      const std::string text =
          " b" + std::to_string(b) + "-" + std::to_string(i) + " \n";
      ASSERT_NE(log.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
