// Runs the built norvlog as a user would, in the test's temporary directory,
// and reads what it left in the log and settings files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

const char kNorvlog[] = NORVLOGGER_BIN_DIR "/tools/norvlog/norvlog";

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs norvlog with `args`, `input` on a pipe as its standard input, and
// its standard output and error in files of the current directory.
Outcome RunNorvlog(const std::vector<std::string>& args,
                   const std::string& input = "") {
  Outcome outcome;
  int fds[2];
  if (pipe(fds) != 0) return outcome;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    int out = open("norvlog.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("norvlog.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kNorvlog));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kNorvlog, argv.data());
    _exit(127);
  }
  close(fds[0]);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = norvtest::ReadFile("norvlog.out");
  outcome.err = norvtest::ReadFile("norvlog.err");
  return outcome;
}

// The lines of the day's log file after the time stamp and thread.
std::vector<std::string> LoggedLines() {
  static const std::regex kStart(
      "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} \\[0x[0-9a-f]{8}\\] ");
  std::vector<std::string> lines;
  const std::string text = norvtest::ReadFile(norvtest::TodaysLogPath());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, kStart)) {
      lines.push_back(m.suffix());
    } else {
      lines.push_back("<no stamp> " + line);
    }
    start = end + 1;
  }
  return lines;
}

class NorvlogTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    norvtest::TempDirTest::SetUp();
    ASSERT_TRUE(norvtest::FileExists(kNorvlog)) << kNorvlog << " is not built";
  }
};

TEST_F(NorvlogTest, LogsTheArgumentsAsOneMessage) {
  Outcome r = RunNorvlog(
      {"-c", "Reader", "-l", "warning", "-k", "Operation", "-e", "-3", "Pump",
       "started", "-x"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The line is in the file when norvlog has exited: LogFree drained it.
  const std::string log = norvtest::ReadFile(norvtest::TodaysLogPath());
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} "
                      "\\[0x[0-9a-f]{8}\\] WARNING OPERATION -3 Reader Pump "
                      "started -x \n")))
      << log;
  EXPECT_TRUE(norvtest::FileExists("LogConfigs/Default.config"));
}

TEST_F(NorvlogTest, LogsEachLineOfStandardInputInOrder) {
  Outcome r = RunNorvlog({"-l", "5"}, "first\nsecond\r\n\nthird");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{"ERROR RUNNING 0 norvlog first ",
                                      "ERROR RUNNING 0 norvlog second ",
                                      "ERROR RUNNING 0 norvlog  ",
                                      "ERROR RUNNING 0 norvlog third "}));
}

TEST_F(NorvlogTest, ConfigChangesWhatTheNextRunWrites) {
  // The least level of the default settings is INFO.
  EXPECT_EQ(RunNorvlog({"-l", "debug", "hidden"}).exitCode, 0);
  Outcome set = RunNorvlog({"config", "loglevel", "DEBUG"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.err, "");
  EXPECT_NE(norvtest::ReadFile("LogConfigs/Default.config")
                .find("<LogLevel>DEBUG</LogLevel>"),
            std::string::npos);
  // The same value again is accepted as unchanged.
  EXPECT_EQ(RunNorvlog({"config", "LogLevel", "DEBUG"}).exitCode, 0);
  EXPECT_EQ(RunNorvlog({"-l", "DEBUG", "shown"}).exitCode, 0);
  // The tool takes a level in any case, as -l does; the file keeps capitals.
  EXPECT_EQ(RunNorvlog({"config", "LogLevel", "Warning"}).exitCode, 0);
  EXPECT_NE(norvtest::ReadFile("LogConfigs/Default.config")
                .find("<LogLevel>WARNING</LogLevel>"),
            std::string::npos);
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{"DEBUG RUNNING 0 norvlog shown "}));
}

TEST_F(NorvlogTest, RefusedSettingsExitWithOneAndAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reasonHas;
  };
  const Case cases[] = {
      {{"config", "LogLevel", "loud"}, "TRACE, DEBUG"},
      {{"config", "LogServerPort", "9000"}, "ServerPort"},
      {{"config", "ServerPort", "0"}, "decimal number"},
      {{"config", "ServerUsed", "yes"}, "true or false"},
      {{"config", "NoSuchKey", "1"}, "unknown key 'NoSuchKey'"},
  };
  for (const Case& c : cases) {
    Outcome r = RunNorvlog(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.reasonHas), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // Nothing refused reached the settings file.
  const std::string settings = norvtest::ReadFile("LogConfigs/Default.config");
  EXPECT_EQ(settings.find("debug"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("9000"), std::string::npos) << settings;
}

// A line that cannot be written is a failure a script can see: here the
// log directory cannot be made, as a regular file holds its name.
TEST_F(NorvlogTest, ALineThatCannotBeWrittenExitsWithOneAndAReason) {
  norvtest::WriteFile("Log", "not a directory");
  Outcome r = RunNorvlog({"lost"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("could not be written"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // From standard input too.
  EXPECT_EQ(RunNorvlog({"-c", "Feed"}, "one\ntwo\n").exitCode, 1);
}

TEST_F(NorvlogTest, LevelsTheLibraryRefusesExitWithOne) {
  for (const char* level : {"ALL", "off", "0", "7"}) {
    Outcome r = RunNorvlog({"-l", level, "never"});
    EXPECT_EQ(r.exitCode, 1) << level;
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  }
  EXPECT_EQ(norvtest::ReadFile(norvtest::TodaysLogPath()), "");
}

TEST_F(NorvlogTest, BadUsageExitsWithTwoAndTouchesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"-q", "message"},       {"--loud", "message"},
      {"-l", "LOUD", "m"},     {"-l", "8", "m"},
      {"-k", "NETWORK", "m"},  {"-e", "12abc", "m"},
      {"-l"},                  {"config", "LogLevel"},
      {"config", "a", "b", "c"}, {"-c", "X", "config", "LogLevel", "INFO"},
  };
  for (const auto& args : cases) {
    Outcome r = RunNorvlog(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_NE(r.err.find("norvlog: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(norvtest::FileExists("LogConfigs"));
  EXPECT_FALSE(norvtest::FileExists("Log"));
}

TEST_F(NorvlogTest, VersionIsTheLibrarysAndExitsWithZero) {
  Outcome r = RunNorvlog({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("norvlog ") + NORVLOGGER_VERSION_TEXT + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(norvtest::FileExists("Log"));
}

TEST_F(NorvlogTest, HelpGoesToStandardOutput) {
  Outcome r = RunNorvlog({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("Usage: norvlog", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(NorvlogTest, HostNameAppliesToTheSettingThatFollows) {
  Outcome r = RunNorvlog({"-H", "Line7", "config", "RollingDays", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string settings = norvtest::ReadFile("LogConfigs/Line7.config");
  EXPECT_NE(settings.find("<HostName>Line7</HostName>"), std::string::npos)
      << settings;
  EXPECT_NE(settings.find("<RollingDays>5</RollingDays>"), std::string::npos)
      << settings;
  // The writer of the logger puts every host name into the day's file.
  EXPECT_EQ(RunNorvlog({"-H", "Line7", "--", "config", "done"}).exitCode, 0);
  EXPECT_EQ(LoggedLines(),
            (std::vector<std::string>{"INFO RUNNING 0 norvlog config done "}));
}

}  // namespace
