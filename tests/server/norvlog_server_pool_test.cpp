// norvlog-server with several decoder threads: each connection's lines in
// the order of its frames, a refused frame closing only its connection, and
// a stop that writes everything received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "norvlog-server/decoder_pool.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "server/loopback_client.h"
#include "support/frames.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FrameOf;
using norvtest::ReadFile;
using norvtest::XmlOf;
using Client = norvtest::Client;
using norvtest::ServerProcess;

// Every message carries this stamp, so the files are named by it.
const char kStamp[] = "2024-03-05 09:07:09,042";
const char kDate[] = "2024-03-05";

std::string MessageFrame(const std::string& host, const std::string& text) {
  return norvtest::StampedMessageFrame(host, text, kStamp);
}

// "<tag>-<i>" for i in [from, to), host `host`, one after the other.
std::string Messages(const std::string& host, const std::string& tag, int from,
                     int to) {
  std::string stream;
  for (int i = from; i < to; ++i) {
    stream += MessageFrame(host, tag + "-" + std::to_string(i));
  }
  return stream;
}

// The message texts of a file, per sender port, in file order. Reads the
// log line ("... 127.0.0.1 PORT [0x...] LEVEL CATALOG CODE TEXT ") or the
// JSON object.
std::map<int, std::vector<std::string>> TextsByPort(const std::string& path,
                                                    bool json) {
  std::map<int, std::vector<std::string>> texts;
  const std::string file = ReadFile(path);
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    const std::string line = file.substr(start, end - start);
    start = end + 1;
    int port = -1;
    std::string text;
    if (json) {
      const std::string portKey = "\"FromPort\":";
      const std::string textKey = "\"LogMesssage\":\"";
      size_t p = line.find(portKey);
      size_t t = line.find(textKey);
      if (p == std::string::npos || t == std::string::npos) continue;
      port = std::atoi(line.c_str() + p + portKey.size());
      t += textKey.size();
      text = line.substr(t, line.find('"', t) - t);
    } else {
      std::vector<std::string> words;
      size_t at = 0;
      while (at < line.size()) {
        size_t blank = line.find(' ', at);
        if (blank == std::string::npos) blank = line.size();
        words.push_back(line.substr(at, blank - at));
        at = blank + 1;
      }
      if (words.size() != 9) {
        ADD_FAILURE() << "unexpected line: " << line;
        continue;
      }
      port = std::atoi(words[3].c_str());
      text = words[8];
    }
    texts[port].push_back(text);
  }
  return texts;
}

std::vector<std::string> Expected(const std::string& tag, int from, int to,
                                  int step = 1, int offset = 0) {
  std::vector<std::string> texts;
  for (int i = from; i < to; ++i) {
    if ((i - offset) % step == 0)
      texts.push_back(tag + "-" + std::to_string(i));
  }
  return texts;
}

size_t LineCount(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Standard error of the test process, and so of the server started meanwhile,
// goes to a file while this lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    saved_ = ::dup(2);
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Output form (JSON or not) and decoder threads.
class NorvlogServerPoolTest
    : public norvtest::TempDirTest,
      public ::testing::WithParamInterface<std::tuple<bool, int>> {};

// Four connections send their streams in interleaved pieces of odd sizes,
// with heartbeats, settings frames and two host names mixed in; each
// connection's lines come out once each and in order, in both forms, with
// decoder threads and without.
TEST_P(NorvlogServerPoolTest, EachConnectionsLinesInOrder) {
  const bool json = std::get<0>(GetParam());
  const std::string threads = std::to_string(std::get<1>(GetParam()));
  std::vector<std::string> args = {"--dir", "out", "--threads", threads,
                                   "--stats"};
  if (json) args.push_back("--json");
  ServerProcess server;
  ASSERT_TRUE(server.Start(args));

  const int kConnections = 4;
  const int kMessages = 3000;
  CLogSettings settings;
  settings.HostName("poolA");
  const std::string settingsFrame = FrameOf(LOGFRAME_SETTINGS, XmlOf(settings));
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> streams;
  for (int k = 0; k < kConnections; ++k) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    std::string stream = settingsFrame;
    for (int i = 0; i < kMessages; ++i) {
      // Every third message to a second host: runs hold lines for two files.
      const std::string host = i % 3 == 0 ? "poolB" : "poolA";
      stream +=
          MessageFrame(host, "c" + std::to_string(k) + "-" + std::to_string(i));
      if (i % 500 == 0) stream += FrameOf(LOGFRAME_HEARTBEAT, "\x07");
    }
    streams.push_back(stream);
  }
  std::vector<size_t> sent(kConnections, 0);
  for (bool more = true; more;) {
    more = false;
    for (int k = 0; k < kConnections; ++k) {
      const size_t piece = 1000 + 3797 * static_cast<size_t>(k + 1);
      const size_t n = std::min(piece, streams[k].size() - sent[k]);
      ASSERT_TRUE(clients[k]->Send(streams[k].substr(sent[k], n)));
      sent[k] += n;
      more = more || sent[k] < streams[k].size();
    }
  }

  const std::string ext = json ? ".jsonl" : ".log";
  const std::string pathA = std::string("out/poolA/") + kDate + ext;
  const std::string pathB = std::string("out/poolB/") + kDate + ext;
  const size_t total = static_cast<size_t>(kConnections) * kMessages;
  for (auto& c : clients) EXPECT_TRUE(c->Finish());
  EXPECT_EQ(LineCount(pathA) + LineCount(pathB), total);
  EXPECT_EQ(server.Stop(), 0);

  const auto textsA = TextsByPort(pathA, json);
  const auto textsB = TextsByPort(pathB, json);
  EXPECT_EQ(textsA.size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(textsB.size(), static_cast<size_t>(kConnections));
  for (int k = 0; k < kConnections; ++k) {
    SCOPED_TRACE("connection " + std::to_string(k));
    const std::string tag = "c" + std::to_string(k);
    const int port = clients[k]->Port();
    ASSERT_TRUE(textsA.count(port) == 1 && textsB.count(port) == 1);
    std::vector<std::string> expectA;
    for (int i = 0; i < kMessages; ++i) {
      if (i % 3 != 0) expectA.push_back(tag + "-" + std::to_string(i));
    }
    EXPECT_EQ(textsA.at(port), expectA);
    EXPECT_EQ(textsB.at(port), Expected(tag, 0, kMessages, 3));
  }
  const std::string counts =
      "connections 4 heartbeats 24 messages 12000 "
      "settings 4 refused 0";
  EXPECT_NE(server.Output().find(counts), std::string::npos) << server.Output();
}

INSTANTIATE_TEST_SUITE_P(
    FormsAndThreads, NorvlogServerPoolTest,
    ::testing::Combine(::testing::Bool(), ::testing::Values(1, 4)),
    [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
      return std::string(std::get<0>(info.param) ? "Json" : "Text") +
             std::to_string(std::get<1>(info.param)) + "Threads";
    });

class NorvlogServerPoolStreamTest : public norvtest::TempDirTest {};

// A refused frame in the middle of a stream, refused by the decoder or by
// the framing: the frames before it are written, none after it, and only
// its connection closes while another keeps being served. Nothing is
// printed on the way.
TEST_F(NorvlogServerPoolStreamTest, BadFrameMidStreamClosesOnlyItsConnection) {
  CapturedStderr errors("server-stderr.txt");
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--threads", "4", "--stats"}));

  char oversize[CLogSocket::kHeaderSize];
  CLogSocket::PutHeader(oversize, CLogSocket::kMaxPayload + 1,
                        LOGFRAME_MESSAGE);
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"no XML", FrameOf(LOGFRAME_MESSAGE, "<LogMessage><unclosed>")},
      {"settings in a message frame",
       FrameOf(LOGFRAME_MESSAGE,
               "<LogSettings><LogLevel>INFO</LogLevel></LogSettings>")},
      {"unknown frame type", FrameOf(7, "x")},
      {"oversize header", std::string(oversize, sizeof(oversize))},
  };
  const int kBefore = 1500;
  const int kAfter = 300;
  Client steady(server.Port());
  ASSERT_TRUE(steady.Send(Messages("steady", "s", 0, 1000)));
  std::vector<int> ports;
  for (size_t n = 0; n < sizeof(bad) / sizeof(bad[0]); ++n) {
    SCOPED_TRACE(bad[n].name);
    Client client(server.Port());
    ports.push_back(client.Port());
    const std::string tag = "b" + std::to_string(n);
    // The frames after the bad one may meet a closed connection.
    client.Send(Messages("bad", tag, 0, kBefore) + bad[n].bytes +
                Messages("bad", tag, kBefore, kBefore + kAfter));
    EXPECT_TRUE(client.ClosedByServer());
  }
  ASSERT_TRUE(steady.Send(Messages("steady", "s", 1000, 2000)));
  EXPECT_TRUE(steady.Finish());
  const std::string steadyPath = std::string("out/steady/") + kDate + ".log";
  EXPECT_EQ(server.Stop(), 0);

  const auto bads =
      TextsByPort(std::string("out/bad/") + kDate + ".log", false);
  for (size_t n = 0; n < ports.size(); ++n) {
    SCOPED_TRACE(bad[n].name);
    ASSERT_EQ(bads.count(ports[n]), 1u);
    EXPECT_EQ(bads.at(ports[n]), Expected("b" + std::to_string(n), 0, kBefore));
  }
  const auto steadyTexts = TextsByPort(steadyPath, false);
  ASSERT_EQ(steadyTexts.count(steady.Port()), 1u);
  EXPECT_EQ(steadyTexts.at(steady.Port()), Expected("s", 0, 2000));
  EXPECT_NE(server.Output().find("connections 5 heartbeats 0 messages 8000 "
                                 "settings 0 refused 4"),
            std::string::npos)
      << server.Output();
  EXPECT_EQ(errors.Text(), "");
}

// SIGTERM while a backlog of several half-closed connections is still
// being decoded: the server reads each to its end, every message is in its
// file, in order, and each connection is closed in order, confirming it;
// with decoder threads and without.
TEST_F(NorvlogServerPoolStreamTest, StopMidStreamWritesEverythingReceived) {
  const int kConnections = 3;
  const int kMessages = 4000;
  std::vector<std::string> streams;
  for (int k = 0; k < kConnections; ++k) {
    streams.push_back(Messages("stop", "t" + std::to_string(k), 0, kMessages));
  }
  for (const char* threads : {"4", "1"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::string dir = std::string("out") + threads;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--dir", dir, "--threads", threads, "--stats"}));
    std::vector<std::unique_ptr<Client>> clients;
    for (int k = 0; k < kConnections; ++k) {
      clients.push_back(std::make_unique<Client>(server.Port()));
    }
    for (int k = 0; k < kConnections; ++k) {
      ASSERT_TRUE(clients[k]->Send(streams[k]));
    }
    for (auto& c : clients) ASSERT_TRUE(c->Delivered() && c->HalfClose());
    EXPECT_EQ(server.Stop(), 0);
    for (auto& c : clients) EXPECT_TRUE(c->WaitForClose());

    const auto texts = TextsByPort(dir + "/stop/" + kDate + ".log", false);
    for (int k = 0; k < kConnections; ++k) {
      SCOPED_TRACE("connection " + std::to_string(k));
      ASSERT_EQ(texts.count(clients[k]->Port()), 1u);
      EXPECT_EQ(texts.at(clients[k]->Port()),
                Expected("t" + std::to_string(k), 0, kMessages));
    }
    EXPECT_NE(server.Output().find("messages 12000 "), std::string::npos)
        << server.Output();
  }
}

// One connection sends far more than the server queues for it: reading
// pauses while the decoders catch up, and nothing is lost or reordered.
TEST_F(NorvlogServerPoolStreamTest, ConnectionAboveItsBoundIsHeldBackNotCut) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--threads", "2", "--stats"}));
  const std::string filler(4000, 'x');
  std::string stream;
  const int kMessages = 3000;  // about 12 MiB
  for (int i = 0; i < kMessages; ++i) {
    stream += MessageFrame("held", "h-" + std::to_string(i) + "-" + filler);
  }
  Client client(server.Port());
  ASSERT_TRUE(client.Send(stream));
  EXPECT_TRUE(client.Finish());
  const std::string path = std::string("out/held/") + kDate + ".log";
  EXPECT_EQ(server.Stop(), 0);

  const auto texts = TextsByPort(path, false);
  ASSERT_EQ(texts.count(client.Port()), 1u);
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) {
    expected.push_back("h-" + std::to_string(i) + "-" + filler);
  }
  // Compared whole, not printed: the texts are long.
  EXPECT_TRUE(texts.at(client.Port()) == expected)
      << texts.at(client.Port()).size() << " lines";
  EXPECT_NE(server.Output().find("connections 1 heartbeats 0 messages 3000 "
                                 "settings 0 refused 0"),
            std::string::npos)
      << server.Output();
}

// A run of frames as the poll thread cuts it: each frame and a zero byte.
std::unique_ptr<norvserver::FrameRun> RunOf(const std::vector<std::string>& frames) {
  auto run = std::make_unique<norvserver::FrameRun>();
  run->fromAddress = "192.0.2.1";
  run->fromPort = 7;
  for (const std::string& f : frames) {
    run->data += f + '\0';
    run->sizes.push_back(static_cast<unsigned int>(f.size()));
    run->bytes += f.size() + 1;
  }
  return run;
}

// The pool's threads decode each run as the poll thread would, and a run
// with a refused frame keeps the lines before it and none after.
TEST(NorvlogServerDecoderPoolTest, DecodesRunsAsThePollThreadWould) {
  std::vector<std::vector<std::string>> frames;
  for (int r = 0; r < 12; ++r) {
    std::vector<std::string> run;
    for (int i = 0; i < 40; ++i) {
      run.push_back(MessageFrame(i % 2 == 0 ? "hostA" : "hostB",
                                 "r" + std::to_string(r) + "-" + std::to_string(i)));
    }
    if (r == 5) run.insert(run.begin() + 10, FrameOf(9, "x"));
    run.push_back(FrameOf(LOGFRAME_HEARTBEAT, "\x07"));
    frames.push_back(run);
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::vector<std::unique_ptr<norvserver::FrameRun>> runs;
  {
    norvserver::CDecoderPool pool(3, false, wake);
    for (const auto& f : frames) {
      runs.push_back(RunOf(f));
      pool.Submit(runs.back().get());
    }
    EXPECT_TRUE(norvtest::WaitFor([&] {
      return std::all_of(runs.begin(), runs.end(), [](const auto& run) {
        return run->done.load(std::memory_order_acquire);
      });
    }));
  }
  ::close(wake);
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    auto here = RunOf(frames[r]);
    norvserver::DecodeRun(*here, false);
    const norvserver::FrameRun& there = *runs[r];
    EXPECT_EQ(there.refused, r == 5);
    EXPECT_EQ(there.messages, r == 5 ? 10u : 40u);
    EXPECT_EQ(there.heartbeats, r == 5 ? 0u : 1u);
    ASSERT_EQ(there.segments.size(), here->segments.size());
    for (size_t i = 0; i < here->segments.size(); ++i) {
      EXPECT_EQ(there.segments[i].hostDir, here->segments[i].hostDir);
      EXPECT_EQ(there.segments[i].name, std::string(kDate) + ".log");
      EXPECT_EQ(there.segments[i].text, here->segments[i].text);
    }
    EXPECT_TRUE(there.data.empty());
  }
}

TEST_F(NorvlogServerPoolStreamTest, ThreadCountOutsideItsRangeIsAUsageError) {
  for (const char* count : {"0", "65", "-1", "four", ""}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(norvtest::RunProgram(
                  {norvtest::kServerPath, "--port", "0", "--threads", count}),
              2);
  }
}

}  // namespace
