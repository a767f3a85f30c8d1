// Outside input where it meets a path, a format, a number or a peer: texts
// are never formats, host names never lead a file out of its directory,
// extreme numbers in a settings file do no harm, and norvlog-server keeps
// every file a peer names inside its output directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "faults/output_capture.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using norvtest::ReadFile;
using norvtest::TodaysLogPath;

// Every file and directory below the current directory, relative to it.
std::vector<std::string> Entries() {
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) {
    entries.push_back(e.path().lexically_relative(".").string());
  }
  return entries;
}

class OutsideInputTest : public norvtest::TempDirTest {};

// Percent signs in texts and class names reach no printf: they are
// logged as they are.
TEST_F(OutsideInputTest, TextsAreNeverFormats) {
  const char kText[] = "%s%n%x%999999999d%";
  norvtest::OutputCapture output;
  EXPECT_TRUE(WriteLog("%n%s", kText, INFO));
  EXPECT_TRUE(WriteLogEx("%p", kText, WARNING, 0, OPERATION, 7));
  CNorvLogger::WriteLog("Class%n", INFO, "%s", kText);
  CNorvLogger::WriteLog("Hex", INFO, OPERATION, Binary, 0, 2, "%n", "%n");
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  const std::string log = ReadFile(TodaysLogPath());
  EXPECT_NE(log.find(" INFO RUNNING 0 %n%s " + std::string(kText) + " \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARNING OPERATION 7 %p " + std::string(kText) + " \n"),
            std::string::npos);
  EXPECT_NE(log.find(" Class%n " + std::string(kText) + " \n"),
            std::string::npos);
  // The hex overload: the prefix as it is, then the bytes '%' and 'n'.
  EXPECT_NE(log.find(" Hex %n256E \n"), std::string::npos) << log;
}

// Host names that are not plain file names, or are odd ones, lead no
// settings file and no log file out of "LogConfigs/" and "Log/".
TEST_F(OutsideInputTest, HostNamesStayInsideTheirDirectories) {
  // A name that is not plain has no settings file, so a change for it
  // cannot be saved and is refused.
  const struct {
    std::string name;
    bool plain;
  } names[] = {
      {"..", false},     {".", false},          {"", false},
      {"../up", false},  {"a/b", false},        {"c:d", false},
      {"e\\f", false},   {"%s%n", true},        {"line\nbreak", false},
      {std::string(300, 'h'), false},           {"Default", true},
  };
  norvtest::OutputCapture output;
  for (const auto& entry : names) {
    const std::string& name = entry.name;
    SCOPED_TRACE(name);
    EXPECT_TRUE(SetConfig("HostName", name.c_str()));
    EXPECT_EQ(SetConfig("RollingDays", "4"), entry.plain);
    EXPECT_TRUE(WriteLog("Host", name.c_str(), WARNING));
    EXPECT_EQ(SetConfig("RollingDays", "5"), entry.plain);
  }
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  for (const std::string& entry : Entries()) {
    EXPECT_TRUE(entry == "Log" || entry == "LogConfigs" ||
                entry.rfind("Log/", 0) == 0 ||
                entry.rfind("LogConfigs/", 0) == 0)
        << entry;
    EXPECT_EQ(entry.find('/', entry.find('/') + 1), std::string::npos)
        << entry << " is deeper than one level";
  }
  EXPECT_NE(ReadFile(TodaysLogPath()).find(" Host %s%n \n"), std::string::npos);
}

// The largest numbers a settings file can hold: the size limit and the
// keeping time are computed without overflow (the sanitizer run would
// report one), nothing is rolled or deleted, and the line is written.
TEST_F(OutsideInputTest, ExtremeNumbersInTheSettingsFile) {
  CLogSettings settings;
  settings.HostName("Default");
  settings.MaxLogFileSize(INT_MAX);
  settings.RollingDays(INT_MAX);
  settings.LogServerPort(INT_MAX);
  ASSERT_TRUE(
      CLogConfiguration::SaveConfig(&settings, "LogConfigs/Default.config"));
  ASSERT_TRUE(std::filesystem::create_directory("Log"));
  norvtest::WriteFile("Log/old.log", "kept\n");
  norvtest::OutputCapture output;
  EXPECT_TRUE(WriteLog("Numbers", "first", WARNING));
  EXPECT_TRUE(SetConfig("MaxLogFileSize", "99999999999999999999"));
  EXPECT_TRUE(SetConfig("RollingDays", "-99999999999999999999"));
  EXPECT_TRUE(WriteLog("Numbers", "second", WARNING));
  LogFree();
  EXPECT_EQ(output.Finish(), "");
  const std::string log = ReadFile(TodaysLogPath());
  EXPECT_NE(log.find(" Numbers first \n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Numbers second \n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile("Log/old.log"), "kept\n");
}

// A frame for norvlog-server: a message of `host` stamped `time`.
std::string MessageFrame(const char* host, const char* time, const char* text) {
  CLogObjectMessage message;
  message.HostName(host);
  message.LogTime(time);
  message.LogLevel(WARNING);
  message.LogMesssage(text);
  char* xml = nullptr;
  message.SerializeToMemory(&xml);
  std::string payload = xml != nullptr ? xml : "";
  delete[] xml;
  std::string frame(CLogSocket::kHeaderSize, '\0');
  CLogSocket::PutHeader(&frame[0], static_cast<unsigned int>(payload.size()),
                        LOGFRAME_MESSAGE);
  return frame + payload;
}

bool SendAll(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<unsigned short>(port));
  bool ok = fd >= 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) == 0 &&
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  return ok;
}

// The date part of a file name comes from the peer's time stamp: one that
// is no date gives today's file, inside the host's directory.
TEST_F(OutsideInputTest, NorvlogServerKeepsPeerDatesInsideItsDirectory) {
  norvtest::ServerProcess server;
  ASSERT_TRUE(server.Start({"--dir", Dir() + "/out", "--stats"})) << server.Output();
  const char* const times[] = {"../../../escape 09:07", "/tmp/abs 1",
                               "2024-03-05/../../x 1", "..", ""};
  std::string stream;
  for (const char* time : times) stream += MessageFrame("h", time, time);
  stream += MessageFrame("h", "2024-03-05 09:07:09,042", "dated");
  ASSERT_TRUE(SendAll(server.Port(), stream));
  ASSERT_TRUE(norvtest::WaitFor([&] {
    return ReadFile("out/h/2024-03-05.log").find("dated") != std::string::npos;
  }));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  const std::string today = ReadFile(TodaysLogPath("out/h/"));
  EXPECT_NE(today.find("escape"), std::string::npos) << today;
  for (const std::string& entry : Entries()) {
    EXPECT_TRUE(entry == "out" || entry == "out/h" ||
                entry == TodaysLogPath("out/h/") ||
                entry == "out/h/2024-03-05.log")
        << entry;
  }
}

}  // namespace
