// Runs the built norvlog-server and talks to it over loopback.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlog-server/json_line.h"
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
using norvtest::Today;

// Starts the built server as a child process, sends it frames over loopback and judges it by how
// it ends a connection, by its exit code and output, and by the files below the test's directory.
// Most tests take the same path: Start, send frames made by MessageFrame, Finish the client, Stop
// the server, then compare. Finish comes before the files are read, because the server's orderly
// close tells that the frames are stored. Stop comes before the statistics are read, because it
// collects the rest of the output. The JSON string test at the end calls the escaping function
// directly and needs no server.
std::string MessageFrame(const char* host, const char* text) {
  CLogObjectMessage message;
  message.HostName(host);
  message.LogLevel(WARNING);
  message.ThreadID(6700);
  message.ErrorCode(-3);
  message.LogMesssage(text);
  return FrameOf(LOGFRAME_MESSAGE, XmlOf(message));
}

class NorvlogServerTest : public norvtest::TempDirTest {};

TEST_F(NorvlogServerTest, BadFrameClosesOnlyItsConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats"}));
  Client good(server.Port());
  // The heartbeat counts as a heartbeat in the statistics below and not as a message.
  ASSERT_TRUE(good.Send(FrameOf(LOGFRAME_HEARTBEAT, "\x07")));
  ASSERT_TRUE(good.Send(MessageFrame("hostA", "before")));

  CLogSettings settings;
  settings.HostName("hostA");
  const std::string settingsXml = XmlOf(settings);
  ASSERT_TRUE(good.Send(FrameOf(LOGFRAME_SETTINGS, settingsXml)));

  // Only the header announces a payload one byte above the limit; three bytes follow it. The
  // server has to refuse on the announced length, since the payload never comes.
  char oversize[CLogSocket::kHeaderSize];
  CLogSocket::PutHeader(oversize, CLogSocket::kMaxPayload + 1,
                        LOGFRAME_MESSAGE);
  const struct {
    const char* name;
    // A std::string keeps its length, so a zero byte inside a frame header does not end the data
    // early.
    std::string bytes;
  } bad[] = {
      {"unknown frame type", FrameOf(9, "x")},
      {"oversize header", std::string(oversize, sizeof(oversize)) + "abc"},
      {"message that is no XML", FrameOf(LOGFRAME_MESSAGE, "not xml at all")},
      {"settings in a message frame", FrameOf(LOGFRAME_MESSAGE, settingsXml)},
      {"settings frame that does not parse", FrameOf(LOGFRAME_SETTINGS, "<a")},
  };
  // Each bad frame gets a new connection, as the server closes the one that carried it.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_TRUE(client.ClosedByServer());
  }
  // Sent after all five refusals on the connection opened first, so it arrives only if the
  // refusals left other connections alone.
  ASSERT_TRUE(good.Send(MessageFrame("hostA", "after")));
  EXPECT_TRUE(good.Finish());
  const std::string path = "out/hostA/" + Today() + ".log";
  // Read while the server still runs: the message must be in the file once Finish returns, not
  // only after the shutdown has flushed it.
  EXPECT_NE(ReadFile(path).find("after"), std::string::npos);
  EXPECT_EQ(server.Stop(), 0);

  const std::string log = ReadFile(path);
  EXPECT_NE(log.find("before"), std::string::npos);
  // The line carries the sender's address and port.
  const std::string from =
      " 127.0.0.1 " + std::to_string(good.Port()) + " [0x00001a2c] WARNING ";
  // The thread id 6700 set by MessageFrame is 0x1a2c, written with eight hex digits.
  EXPECT_NE(log.find(from), std::string::npos) << log;
  // Six connections are the good one and the five bad ones; the two messages are "before" and
  // "after". The settings sent in a message frame count as refused, neither as a message nor as
  // settings.
  EXPECT_NE(server.Output().find("connections 6 heartbeats 1 messages 2 "
                                 "settings 1 refused 5"),
            std::string::npos)
      << server.Output();
}

// The orderly close confirms: once the client sees it, every frame sent is
// in the file. A stream that ends in the middle of a frame is reset
// instead, the frames before it stored.
TEST_F(NorvlogServerTest, OrderlyCloseOnlyWhenEveryFrameIsStored) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--stats", "--threads", "2"}));
  const std::string path = "out/hostC/" + Today() + ".log";
  Client whole(server.Port());
  std::string frames;
  for (int i = 0; i < 500; ++i) {
    frames += MessageFrame("hostC", ("whole-" + std::to_string(i)).c_str());
  }
  // All 500 frames go out in one Send, so the server must find the frame borders itself in
  // whatever pieces the stream arrives.
  ASSERT_TRUE(whole.Send(frames));
  ASSERT_TRUE(whole.Finish());
  // Messages of one connection are expected in order, so the last one stands for the rest; the
  // count at the end covers all of them.
  EXPECT_NE(ReadFile(path).find(" whole-499 "), std::string::npos);

  Client cut(server.Port());
  const std::string last = MessageFrame("hostC", "cut short");
  // One whole frame and one that lacks its last three bytes, sent together. The first must be
  // stored although the connection then ends badly.
  ASSERT_TRUE(cut.Send(MessageFrame("hostC", "before the cut") +
                       last.substr(0, last.size() - 3)));
  EXPECT_FALSE(cut.Finish());
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = ReadFile(path);
  EXPECT_NE(log.find("before the cut"), std::string::npos);
  EXPECT_EQ(log.find("cut short"), std::string::npos);
  // 500 whole messages and the one before the cut; the incomplete frame is not counted.
  EXPECT_EQ(server.Count("messages"), 501);
}

// A server killed inside a write leaves a line without its end (the kernel
// ends a write early at a page when the process dies); a server started
// again must not glue its first line to that fragment.
TEST_F(NorvlogServerTest, TornLastLineOfAKilledServerIsCutOff) {
  const std::string path = "out/hostD/" + Today() + ".log";
  std::filesystem::create_directories("out/hostD");
  const std::string whole = "2026-01-01 00:00:00,000 [0x00000001] WARNING "
                            "RUNNING -3 earlier whole line \n";
  // For each case, the file as the killed server left it and the part that must survive:
  // everything up to and including the last line end. Without a line end nothing survives, so 5000
  // times "y" gives an empty string. The 10000 byte fragment makes the search for the line end go
  // back further than one read.
  const struct {
    const char* name;
    std::string before;
    std::string kept;
  } cases[] = {
      {"fragment after whole lines", whole + "2026-01-01 00:00:00,001 [0x0",
       whole},
      {"fragment longer than a read", whole + std::string(10000, 'x'), whole},
      {"only a fragment", std::string(5000, 'y'), ""},
      {"whole lines only", whole, whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Mode "wb" empties the file, so what the case before left there does not count.
      std::FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(c.before.data(), 1, c.before.size(), file);
      // Closing writes out the buffered bytes; the server must find them on disk when it starts.
      std::fclose(file);
    }
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--dir", "out"}));
    Client client(server.Port());
    ASSERT_TRUE(client.Send(MessageFrame("hostD", "after the restart")));
    ASSERT_TRUE(client.Finish());
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = ReadFile(path);
    // Fatal, because substr below throws when its start lies beyond the end of the string.
    ASSERT_GE(log.size(), c.kept.size());
    EXPECT_EQ(log.substr(0, c.kept.size()), c.kept);
    const std::string added = log.substr(c.kept.size());
    // One whole line of its own, beginning with its time stamp.
    EXPECT_EQ(added.compare(0, 2, "20"), 0) << added;
    EXPECT_NE(added.find(" after the restart "), std::string::npos) << added;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    // The first and the last "[0x" are the same one, so the new text holds a single thread id. A
    // leftover such as "[0x0" from the first case would be a second.
    EXPECT_EQ(added.find("[0x"), added.rfind("[0x")) << added;
    EXPECT_EQ(added.back(), '\n');
  }
}

TEST_F(NorvlogServerTest, HostNamesThatAreNotPlainStayInsideTheDirectory) {
  ServerProcess server;
  // The log directory lies one level down, so a host name like ".." that got through would write
  // to "out", where the listing below still sees it.
  ASSERT_TRUE(server.Start({"--dir", "out/inner"}));
  Client client(server.Port());
  const char* const unsafe[] = {"..", "../up", "a/b", "c:d", "e\\f", "."};
  for (const char* host : unsafe) {
    // The host name is also the message text, so that each line can be told apart in the one file
    // they share.
    ASSERT_TRUE(client.Send(MessageFrame(host, host)));
  }
  ASSERT_TRUE(client.Send(MessageFrame("plain", "plain-text")));
  // A message without a host name is not an invalid one: it goes to the directory "Default".
  ASSERT_TRUE(client.Send(MessageFrame(nullptr, "no-host")));
  EXPECT_TRUE(client.Finish());
  EXPECT_EQ(server.Stop(), 0);

  const std::string invalid = ReadFile("out/inner/_invalid_/" + Today() + ".log");
  for (const char* host : unsafe) {
    // The space before and the space and line end after the name make the match exact; a search
    // for "." alone would also succeed on "..".
    EXPECT_NE(invalid.find(std::string(" ") + host + " \n"), std::string::npos)
        << host;
  }
  EXPECT_NE(ReadFile("out/inner/Default/" + Today() + ".log").find("no-host"),
            std::string::npos);
  std::vector<std::string> entries;
  // Walks the whole test directory and not just "out", so a file written anywhere else in it makes
  // the comparison fail.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    entries.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order. Sorting by bytes puts "Default" before "_invalid_"
  // before "plain", as in the expected list.
  std::sort(entries.begin(), entries.end());
  const std::string date = Today();
  const std::vector<std::string> expected = {
      "./out",
      "./out/inner",
      "./out/inner/Default",
      "./out/inner/Default/" + date + ".log",
      "./out/inner/_invalid_",
      "./out/inner/_invalid_/" + date + ".log",
      "./out/inner/plain",
      "./out/inner/plain/" + date + ".log",
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(NorvlogServerTest, JsonLinesReadBackWithAJsonParser) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--json"}));
  Client client(server.Port());
  // Characters that JSON must escape, UTF-8 sequences of two, three and four bytes, and a closing
  // tag that would end the element early if the XML did not escape it.
  const std::string text =
      "quote\" backslash\\ tab\t line\nend \xC3\xBC \xE2\x82\xAC "
      "\xF0\x9F\x98\x80 </LogMesssage>";
  ASSERT_TRUE(client.Send(MessageFrame("hostJ", text.c_str())));
  ASSERT_TRUE(client.Send(MessageFrame("hostJ", "second")));
  EXPECT_TRUE(client.Finish());
  const std::string path = "out/hostJ/" + Today() + ".jsonl";
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(norvtest::FileExists("out/hostJ/" + Today() + ".log"));

  // Each line is parsed by itself, so a raw line end inside a string would break the parse.
  // LogClassName is None and LogCatalog is RUNNING because MessageFrame sets neither. A time stamp
  // like "2026-01-01 00:00:00,000" has 23 characters.
  const char* check =
      "import json, sys\n"
      "objs = [json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
      "assert len(objs) == 2, objs\n"
      "o = objs[0]\n"
      "assert o['LogMesssage'] == sys.argv[2], o\n"
      "assert o['HostName'] == 'hostJ' and o['ThreadID'] == 6700, o\n"
      "assert o['LogLevel'] == 'WARNING' and o['LogCatalog'] == 'RUNNING', o\n"
      "assert o['ErrorCode'] == -3 and o['LogClassName'] is None, o\n"
      "assert o['FromAddr'] == '127.0.0.1' and o['FromPort'] == int(sys.argv[3]), o\n"
      "assert o['LogOutputType'] == 'String' and o['LogObjType'] == 'LOGMSG', o\n"
      "assert len(o['LogTime']) == 23, o\n";
  // The arguments reach python3 without a shell, so the quotes and the line end in the text need
  // no quoting. A failed assert ends python3 with a code other than 0.
  EXPECT_EQ(norvtest::RunProgram({"python3", "-c", check, path, text,
                                  std::to_string(client.Port())}),
            0)
      << ReadFile(path);
}

TEST_F(NorvlogServerTest, VersionIsTheLibrarysAndExitsWithZero) {
  // The shell is needed for the redirection. Standard error goes to the same file, so any extra
  // output breaks the exact comparison below.
  EXPECT_EQ(norvtest::RunProgram({"sh", "-c",
                                  std::string(norvtest::kServerPath) +
                                      " --version >version.txt 2>&1"}),
            0);
  EXPECT_EQ(ReadFile("version.txt"),
            std::string("norvlog-server ") + NORVLOGGER_VERSION_TEXT + "\n");
  EXPECT_FALSE(norvtest::FileExists("out"));
}

// With a name to bind to, the server listens on every address the name
// stands for, IPv4 and IPv6, one line each, on one port.
TEST_F(NorvlogServerTest, BindByNameListensOnEveryAddressOfTheName) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", "out", "--bind", "localhost"}));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type, and the loop would
  // connect to it several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(server.Port());
  ASSERT_EQ(getaddrinfo("localhost", port.c_str(), &hints, &list), 0);
  std::vector<std::string> texts;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    SCOPED_TRACE(a->ai_family == AF_INET6 ? "IPv6" : "IPv4");
    Client client(a->ai_addr, a->ai_addrlen);
    texts.push_back("via-" + std::to_string(texts.size()));
    // Not an ASSERT, which would leave the test before the address list is freed.
    EXPECT_TRUE(client.Send(MessageFrame("named", texts.back().c_str())) &&
                client.Finish());
  }
  freeaddrinfo(list);
  // Run again below with a hosts file that gives both.
  if (std::getenv("NORVTEST_LOCALHOST_TWICE") != nullptr) {
    EXPECT_EQ(texts.size(), 2u);
  }
  // Start reads the output only until a first line is there; Stop reads the rest, so the
  // "listening on" lines are counted after it.
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = ReadFile("out/named/" + Today() + ".log");
  for (const std::string& text : texts) {
    EXPECT_NE(log.find(" " + text + " "), std::string::npos) << text;
  }
  size_t lines = 0;
  for (size_t at = 0; (at = server.Output().find("listening on ", at)) !=
                      std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  // An upper bound and not equality, since the resolver may list one address twice while the
  // server listens on it once.
  EXPECT_LE(lines, texts.size());
}

// The test above again, in a mount namespace of its own whose hosts file
// names both loopback addresses "localhost", in either order (Debian's
// standard file puts ::1 first). Skipped where no namespace can be made.
TEST_F(NorvlogServerTest, BindByNameWithEitherOrderOfLocalhost) {
  const char* const orders[] = {"127.0.0.1 localhost\n::1 localhost\n",
                                "::1 localhost ip6-localhost\n"
                                "127.0.0.1 localhost\n"};
  // Tries the namespace with a command that does nothing, so that a missing right or tool leads to
  // a skip and not to a failure.
  if (norvtest::RunProgram({"unshare", "-m", "true"}) != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  // readlink writes no terminating zero; the zeroed buffer, with its last byte held back, supplies
  // it.
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    const std::string hosts = Dir() + "/hosts";
    norvtest::WriteFile(hosts, order);
    // Exit code 77 marks a mount that was refused, apart from a failed test. exec puts the test
    // program in the shell's place, so its exit code is the one returned. The filter names the
    // other test only, so this one does not start itself again.
    const std::string script =
        "mount --bind '" + hosts + "' /etc/hosts || exit 77; "
        "NORVTEST_LOCALHOST_TWICE=1 exec '" + std::string(self) +
        "' --gtest_filter=NorvlogServerTest."
        "BindByNameListensOnEveryAddressOfTheName >/dev/null";
    const int code = norvtest::RunProgram({"unshare", "-m", "sh", "-c", script});
    if (code == 77) GTEST_SKIP() << "no mount of a hosts file here";
    EXPECT_EQ(code, 0);
  }
}

// Bytes that are not well-formed UTF-8 become U+FFFD each, the bytes that
// follow them kept; control characters are escaped.
TEST(NorvlogServerJsonTest, StringsAreValidJsonWhateverTheBytes) {
  const std::string kBad = "\xEF\xBF\xBD";
  // The number of replacements depends on the sequence. C0 AF gives two, one for each byte, while
  // E0 80 AF, ED A0 80 and F4 90 80 80 give one for the whole sequence. E2 82 before "z" gives one
  // as well, and the "z" stays.
  const struct {
    const char* name;
    const char* text;
    std::string json;
  } cases[] = {
      {"controls", "\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"lone continuation byte", "a\x80z", "\"a" + kBad + "z\""},
      {"overlong slash", "\xC0\xAF", "\"" + kBad + kBad + "\""},
      {"overlong three bytes", "\xE0\x80\xAF", "\"" + kBad + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + kBad + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + kBad + "\""},
      {"sequence cut short", "\xE2\x82z", "\"" + kBad + "z\""},
      {"lead byte at the end", "z\xF0", "\"z" + kBad + "\""},
      {"four bytes", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because the function appends to what the string already holds.
    std::string out;
    norvserver::AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
  std::string null;
  // A null pointer becomes the bare word null without quotes, which is what the python check above
  // reads as None.
  norvserver::AppendJsonString(null, nullptr);
  EXPECT_EQ(null, "null");
}

}  // namespace
