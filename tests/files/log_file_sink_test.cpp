// The log files: file names, filters and level, rolling, clean-up, and the
// batch buffer; through the writer's WriteLogToFile and on the sink itself.
#include "files/log_file_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "norvlogger/os_log.h"
#include "norvlogger/write_log_thread.h"
#include "os/os_file.h"
#include "os/os_system_time.h"
#include "support/temp_dir.h"

namespace {

const char kStamp[] = "2024-03-05 09:07:09,042";
const char kLogFile[] = "Log/2024-03-05.log";

class FileWriter : public CWriteLogThread {
 public:
  explicit FileWriter(ELogHostType type = LOGHOST_CLIENT)
      : CWriteLogThread("files", type) {}
  CLogSettings* Defaults() { return GetLogConfig(nullptr); }
};

CLogObjectMessage Message(const char* host, ELogLevel level, const char* text,
                          const char* stamp = kStamp) {
  CLogObjectMessage m;
  m.HostName(host);
  m.LogLevel(level);
  m.LogCatalog(RUNNING);
  m.LogClassName("Pump");
  m.LogMesssage(text);
  m.LogTime(stamp);
  return m;
}

// Every regular file below the current directory.
std::set<std::string> AllFiles() {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) {
      files.insert(entry.path().lexically_relative(".").generic_string());
    }
  }
  return files;
}

std::mutex g_portMutex;
std::vector<std::string> g_port;

void CollectPort(const char* line, unsigned int length, void*) {
  std::lock_guard<std::mutex> lock(g_portMutex);
  g_port.emplace_back(line, length);
}

class LogFileSinkTest : public norvtest::TempDirTest {
 protected:
  void TearDown() override {
    COsLog::GetInstance()->SetPortSink(nullptr, nullptr);
    COsLog::GetInstance()->CloseFile();
    norvtest::TempDirTest::TearDown();
  }
};

struct PathCase {
  ELogHostType type;
  const char* host;
  const char* logDir;
  const char* stamp;
  std::string expected;
};

TEST_F(LogFileSinkTest, FileNamesByHostTypeHostNameAndDirectory) {
  // Longer than one path component may be.
  const std::string kLongHost(201, 'h');
  const std::string today = norvtest::TodaysLogPath();
  const PathCase cases[] = {
      {LOGHOST_CLIENT, "Default", nullptr, kStamp, kLogFile},
      {LOGHOST_CLIENT, "Line7", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "Line7", nullptr, kStamp, "Log/Line7/2024-03-05.log"},
      {LOGHOST_LOCAL, nullptr, nullptr, kStamp, kLogFile},
      // Names that are not one plain component stay inside the directory.
      {LOGHOST_LOCAL, "../x", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "a/b", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "a\\b", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "..", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, "a\tb", nullptr, kStamp, kLogFile},
      {LOGHOST_LOCAL, kLongHost.c_str(), nullptr, kStamp, kLogFile},
      {LOGHOST_CLIENT, nullptr, "logs\\app", kStamp, "logs/app/2024-03-05.log"},
      {LOGHOST_CLIENT, nullptr, "logs/", kStamp, "logs/2024-03-05.log"},
      {LOGHOST_CLIENT, nullptr, "", kStamp, kLogFile},
      {LOGHOST_CLIENT, nullptr, nullptr, "2024-03-05", kLogFile},
      {LOGHOST_CLIENT, nullptr, nullptr, nullptr, today},
      {LOGHOST_CLIENT, nullptr, nullptr, "../../x 09:07", today},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.expected + " for host " + (c.host ? c.host : "(null)"));
    std::filesystem::remove_all("Log");
    std::filesystem::remove_all("logs");
    COsLog::GetInstance()->CloseFile();
    FileWriter writer(c.type);
    writer.Defaults()->LogDir(c.logDir);
    CLogObjectMessage m = Message(c.host, INFO, "Pump started", c.stamp);
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(AllFiles(), std::set<std::string>{c.expected});
    EXPECT_EQ(norvtest::ReadFile(c.expected), m.GenerateLogData());
  }
}

TEST_F(LogFileSinkTest, SetSlashReplacesEveryBackslash) {
  EXPECT_EQ(CLogFileSink::SetSlash("D:\\logs\\app"), "D:/logs/app");
  EXPECT_EQ(CLogFileSink::SetSlash("logs/"), "logs/");
}

struct FilterCase {
  std::vector<const char*> filters;
  ELogLevel least;
  ELogLevel level;
  const char* text;
  bool written;
};

TEST_F(LogFileSinkTest, FiltersAndLeastLevelComeAfterTheDiagnosticLog) {
  const FilterCase cases[] = {
      {{"Pump"}, INFO, INFO, "Pump started", true},
      {{"Pump"}, INFO, INFO, "pump started", false},
      {{"Pump"}, INFO, INFO, nullptr, false},
      {{"Valve", "Pump"}, INFO, INFO, "Pump started", true},
      {{}, INFO, INFO, "anything", true},
      {{""}, INFO, INFO, "anything", true},
      {{}, INFO, DEBUG, "debug", false},
      {{}, INFO, WARNING, "warning", true},
      {{}, OFF, FATAL, "fatal", false},
      {{}, OFF, OFF, "off", true},
      {{}, ALL, ALL, "all", true},
  };
  COsLog::GetInstance()->SetPortSink(&CollectPort, nullptr);
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    std::filesystem::remove_all("Log");
    COsLog::GetInstance()->CloseFile();
    g_port.clear();
    FileWriter writer;
    CLogSettings::FilterList filters;
    for (const char* f : c.filters) filters.push_back(const_cast<char*>(f));
    writer.Defaults()->Filters(&filters);
    writer.Defaults()->LogLevel(c.least);
    CLogObjectMessage m = Message("Default", c.level, c.text);
    EXPECT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(norvtest::FileExists(kLogFile), c.written);
    EXPECT_EQ(g_port, std::vector<std::string>{m.GenerateLogData()});
  }
}

TEST_F(LogFileSinkTest, AppendFailureIsMinusOne) {
  norvtest::WriteFile("blocker", "a file where a directory should be");
  FileWriter writer;
  writer.Defaults()->LogDir("blocker/logs");
  CLogObjectMessage m = Message("Default", INFO, "lost");
  EXPECT_EQ(writer.WriteLogToFile(&m), -1);
}

struct RollCase {
  long long sizeAfterAppend;
  bool rolled;
};

TEST_F(LogFileSinkTest, RollsOnlyPastTheLimitAndRenumbersTheParts) {
  const RollCase cases[] = {{1048576, false}, {1048577, true}};
  for (const RollCase& c : cases) {
    SCOPED_TRACE(c.sizeAfterAppend);
    std::filesystem::remove_all("Log");
    COsLog::GetInstance()->CloseFile();
    FileWriter writer;
    writer.Defaults()->MaxLogFileSize(1);
    CLogObjectMessage m = Message("Default", INFO, "Pump started");
    const std::string line = m.GenerateLogData();
    std::filesystem::create_directories("Log");
    const std::string filler(c.sizeAfterAppend - line.size(), 'x');
    norvtest::WriteFile(kLogFile, filler);
    norvtest::WriteFile("Log/2024-03-05-1.log", "one");
    norvtest::WriteFile("Log/2024-03-05-2.log", "two");

    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    if (!c.rolled) {
      EXPECT_EQ(COsFile::GetFileSize(kLogFile), c.sizeAfterAppend);
      EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-1.log"), "one");
      EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-3.log"));
      continue;
    }
    EXPECT_FALSE(norvtest::FileExists(kLogFile));
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-1.log"), filler + line);
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-2.log"), "one");
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-3.log"), "two");
    // The next line starts a new file of the day's name.
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(norvtest::ReadFile(kLogFile), line);
    EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-4.log"));
  }
}

TEST_F(LogFileSinkTest, RollingAcrossAGapOverwritesNoPart) {
  FileWriter writer;
  writer.Defaults()->MaxLogFileSize(1);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  std::filesystem::create_directories("Log");
  norvtest::WriteFile(kLogFile, std::string(1048577, 'x'));
  norvtest::WriteFile("Log/2024-03-05-2.log", "two");
  norvtest::WriteFile("Log/2024-03-05-3.log", "three");
  ASSERT_EQ(writer.WriteLogToFile(&m), 0);
  EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-2.log"), "two");
  EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-3.log"), "three");
  EXPECT_EQ(COsFile::GetFileSize("Log/2024-03-05-1.log"),
            1048577 + static_cast<long long>(m.GenerateLogData().size()));
}

// The writer thread gathers a batch's lines before appending them; the file
// must still roll at the very line that takes it past the limit.
TEST_F(LogFileSinkTest, BatchedLinesRollAtTheLineThatPassesTheLimit) {
  const int kRecords = 30000;
  // About 260 bytes a line: seven parts of 1 MiB.
  auto text = [](int i) { return std::to_string(i) + std::string(200, 'p'); };
  FileWriter writer;
  writer.Defaults()->MaxLogFileSize(1);
  writer.Start();
  for (int i = 0; i < kRecords; ++i) {
    CLogObjectMessage* m =
        new CLogObjectMessage(Message("Default", INFO, text(i).c_str()));
    writer.PushToLogList(m);
  }
  writer.Stop();

  // Oldest part first: the highest number, down to the day's file.
  std::vector<std::string> parts;
  for (int k = 10; k >= 1; --k) {
    std::string part = "Log/2024-03-05-" + std::to_string(k) + ".log";
    if (norvtest::FileExists(part)) parts.push_back(part);
  }
  ASSERT_GE(parts.size(), 3u);
  parts.push_back(kLogFile);
  int next = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE(parts[p]);
    const std::string content = norvtest::ReadFile(parts[p]);
    if (p + 1 < parts.size()) {
      // Rolled: over the limit, and not yet over it without its last line.
      size_t lastLine = content.rfind('\n', content.size() - 2);
      EXPECT_GT(content.size(), 1048576u);
      EXPECT_LE(lastLine + 1, 1048576u);
    } else {
      EXPECT_LE(content.size(), 1048576u);
    }
    std::istringstream in(content);
    for (std::string line; std::getline(in, line); ++next) {
      ASSERT_EQ(line + "\n",
                Message("Default", INFO, text(next).c_str()).GenerateLogData());
    }
  }
  EXPECT_EQ(next, kRecords);
}

// Seconds since the epoch of a moment on the day `days` before today.
long long DaysAgo(int days, unsigned int hour, unsigned int minute) {
  _STSystemTime noon = COsSystemTime::GetSystemTime();
  noon.wHour = 12;
  noon.wMinute = 0;
  noon.wSecond = 0;
  noon.wMilliseconds = 0;
  // From noon, whole days of 86,400 seconds stay on the right calendar day
  // even across a change of daylight saving time.
  _STSystemTime day = COsSystemTime::FromEpochSeconds(
      COsSystemTime::ToEpochSeconds(noon) - days * 86400LL, 0);
  day.wHour = static_cast<uint16_t>(hour);
  day.wMinute = static_cast<uint16_t>(minute);
  return COsSystemTime::ToEpochSeconds(day);
}

void Age(const char* path, int days, unsigned int hour, unsigned int minute) {
  if (!norvtest::FileExists(path)) norvtest::WriteFile(path, "old");
  ASSERT_TRUE(COsFile::SetFileLastWriteTime(path, DaysAgo(days, hour, minute)));
}

TEST_F(LogFileSinkTest, DeletesOldLogFilesOncePerWriter) {
  std::filesystem::create_directories("Log/sub.log");
  std::filesystem::create_directories("Log/deeper");
  Age("Log/ten-days.log", 10, 23, 59);
  Age("Log/nine-days.log", 9, 0, 1);
  Age("Log/2024-03-05-1.log", 30, 12, 0);
  Age("Log/old.txt", 30, 12, 0);
  Age("Log/deeper/old.log", 30, 12, 0);
  Age("Log/x.LOG", 30, 12, 0);
  {
    FileWriter writer;
    CLogObjectMessage m = Message("Default", INFO, "Pump started");
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_FALSE(norvtest::FileExists("Log/ten-days.log"));
    EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-1.log"));
    EXPECT_TRUE(norvtest::FileExists("Log/nine-days.log"));
    EXPECT_TRUE(norvtest::FileExists("Log/old.txt"));
    EXPECT_TRUE(norvtest::FileExists("Log/x.LOG"));
    EXPECT_TRUE(norvtest::FileExists("Log/deeper/old.log"));
    EXPECT_TRUE(norvtest::FileExists("Log/sub.log"));
    EXPECT_TRUE(norvtest::FileExists(kLogFile));

    // Grown old while the writer runs: kept until a new writer starts.
    Age("Log/late.log", 20, 12, 0);
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_TRUE(norvtest::FileExists("Log/late.log"));
  }
  FileWriter next;
  next.Defaults()->RollingDays(1);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  ASSERT_EQ(next.WriteLogToFile(&m), 0);
  EXPECT_FALSE(norvtest::FileExists("Log/late.log"));
  // With one day kept, only files written today stay.
  EXPECT_FALSE(norvtest::FileExists("Log/nine-days.log"));
  EXPECT_TRUE(norvtest::FileExists(kLogFile));
}

// The writer's own batches hand the sink the settings they looked up. The
// first line goes out at once with the clean-up, the second to learn the
// file's size; later lines wait in the batch buffer until Flush.
TEST_F(LogFileSinkTest, SinkAppliesTheSettingsHandedInAndBuffersUntilFlush) {
  CLogFileSink sink(LOGHOST_CLIENT);
  CLogSettings settings;
  auto lines = [] {
    const std::string text = norvtest::ReadFile(kLogFile);
    return std::count(text.begin(), text.end(), '\n');
  };
  std::string expected;
  for (const char* text : {"one", "two", "three", "four"}) {
    CLogObjectMessage m = Message("Other", INFO, text);
    ASSERT_EQ(sink.Append(&m, &settings, true), 0);
    expected += m.GenerateLogData();
  }
  EXPECT_EQ(lines(), 2);
  ASSERT_EQ(sink.Flush(), 0);
  EXPECT_EQ(norvtest::ReadFile(kLogFile), expected);

  settings.LogLevel(ERROR);
  CLogObjectMessage info = Message("Other", INFO, "kept out");
  EXPECT_EQ(sink.Append(&info, &settings, true), 0);
  EXPECT_EQ(sink.Append(&info, nullptr, true), -1);
  ASSERT_EQ(sink.Flush(), 0);
  EXPECT_EQ(lines(), 4);
}

}  // namespace
