// The log files: file names, filters and level, rolling, clean-up, and the
// batch buffer; through the writer's WriteLogToFile and on the sink itself.
#include "files/log_file_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "support/write_log_thread_test_peer.h"

namespace {

// Drives the log file sink with messages of a fixed time stamp and compares the files left in a
// temporary directory, byte for byte, with what GenerateLogData gives. Some tests go through
// WriteLogToFile, which puts its line on disk before it returns; others push to a started writer
// thread, or call Append and Flush on a bare sink, to reach the batch buffer. Settings are changed
// in place through Defaults() ahead of the lines that must obey them. The diagnostic log is one
// COsLog for the whole process, so the fixture unhooks its port and closes its file after a test.
const char kStamp[] = "2024-03-05 09:07:09,042";
// The date is the part of kStamp before the space, and "Log" is the directory used when the
// settings name none, so tests that leave LogDir alone look for their lines here.
const char kLogFile[] = "Log/2024-03-05.log";

class FileWriter : public CWriteLogThread {
 public:
  explicit FileWriter(ELogHostType type = LOGHOST_CLIENT)
      : CWriteLogThread("files", type) {}
  // Returns the writer's own settings, not a copy: a test sets a value through the pointer and the
  // next line written obeys it.
  CLogSettings* Defaults() { return GetLogConfig(nullptr); }
};

// The same arguments give the same GenerateLogData text, so a test can build a message a second
// time to learn which bytes the file must hold.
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
      // Iterating from "." yields paths such as "./Log/x.log"; the relative form drops the "./" so
      // that they compare equal to the expected names. Directories are left out, so an empty one
      // goes unseen.
      files.insert(entry.path().lexically_relative(".").generic_string());
    }
  }
  return files;
}

// Guards g_port inside the callback. The tests clear and read g_port without it, which works
// because those tests write on their own thread and never call Start.
std::mutex g_portMutex;
std::vector<std::string> g_port;

void CollectPort(const char* line, unsigned int length, void*) {
  std::lock_guard<std::mutex> lock(g_portMutex);
  // Copies exactly `length` bytes, so the entry stays valid after the callback returns.
  g_port.emplace_back(line, length);
}

class LogFileSinkTest : public norvtest::TempDirTest {
 protected:
  void TearDown() override {
    // COsLog outlives the test, so a port sink or an open file left behind would carry over into
    // the next one. Both are dropped before the base class takes its turn.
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

// A client writer leaves the host out of the path, while a local one puts "Line7" between the
// directory and the file name. A stamp without a space is taken whole as the date; a null stamp,
// or one whose date part holds a slash, falls back to today's file.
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
    // A null host is replaced by a word here because adding a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(c.expected + " for host " + (c.host ? c.host : "(null)"));
    // Both possible top directories go, so that the set compared below holds this case's file
    // alone.
    std::filesystem::remove_all("Log");
    std::filesystem::remove_all("logs");
    COsLog::GetInstance()->CloseFile();
    FileWriter writer(c.type);
    writer.Defaults()->LogDir(c.logDir);
    CLogObjectMessage m = Message(c.host, INFO, "Pump started", c.stamp);
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    // Comparing the whole set catches a second, stray file as well as a line that left the
    // directory, since the expected name would then be missing.
    EXPECT_EQ(AllFiles(), std::set<std::string>{c.expected});
    EXPECT_EQ(norvtest::ReadFile(c.expected), m.GenerateLogData());
  }
}

// The first literal holds two single backslashes in memory, and both must change. A trailing slash
// is neither removed nor doubled.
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

// Filters match case-sensitively, one match out of several is enough, and an empty list or an
// empty filter lets any text pass; a null text matches no filter. A level passes when it is not
// below the least one: WARNING passes INFO, DEBUG does not, and with OFF as the least level FATAL
// is kept out while OFF itself is written.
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
    // FilterList holds plain char pointers, hence the cast; the entries still point at the string
    // literals in the table.
    for (const char* f : c.filters) filters.push_back(const_cast<char*>(f));
    writer.Defaults()->Filters(&filters);
    writer.Defaults()->LogLevel(c.least);
    CLogObjectMessage m = Message("Default", c.level, c.text);
    // A line kept out by a filter or by its level is no failure, so the result is 0 whether or not
    // a file appears.
    EXPECT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(norvtest::FileExists(kLogFile), c.written);
    // Exactly one diagnostic line is expected even where `written` is false, which shows that the
    // filters are applied after that log has had the line.
    EXPECT_EQ(g_port, std::vector<std::string>{m.GenerateLogData()});
  }
}

TEST_F(LogFileSinkTest, AppendFailureIsMinusOne) {
  // A regular file holds the name of the parent directory, so "blocker/logs" cannot be created and
  // the append has to fail.
  norvtest::WriteFile("blocker", "a file where a directory should be");
  FileWriter writer;
  writer.Defaults()->LogDir("blocker/logs");
  CLogObjectMessage m = Message("Default", INFO, "lost");
  EXPECT_EQ(writer.WriteLogToFile(&m), -1);
}

// The limit of 1 stands for 1,048,576 bytes. A file of just that size stays, and one byte more
// rolls it.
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
    // Whole lines: a torn last line would be ended first.
    const std::string filler =
        std::string(c.sizeAfterAppend - line.size() - 1, 'x') + "\n";
    // The filler is sized so that the append ends exactly at sizeAfterAppend. With a line of 80
    // bytes and a target of 1,048,576 it is 1,048,495 times 'x' and a newline, 1,048,496 bytes,
    // and the line fills the rest.
    norvtest::WriteFile(kLogFile, filler);
    norvtest::WriteFile("Log/2024-03-05-1.log", "one");
    norvtest::WriteFile("Log/2024-03-05-2.log", "two");

    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    if (!c.rolled) {
      // At exactly the limit the file keeps its name and the numbered parts are left as they were.
      EXPECT_EQ(COsFile::GetFileSize(kLogFile), c.sizeAfterAppend);
      EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-1.log"), "one");
      EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-3.log"));
      continue;
    }
    // Rolling follows straight after the append that passed the limit, so no file of the day's
    // name exists until another line comes.
    EXPECT_FALSE(norvtest::FileExists(kLogFile));
    // The parts move up by one: "two" goes from 2 to 3, "one" from 1 to 2, and the day's file,
    // with the line that passed the limit, becomes number 1.
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-1.log"), filler + line);
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-2.log"), "one");
    EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05-3.log"), "two");
    // The next line starts a new file of the day's name.
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(norvtest::ReadFile(kLogFile), line);
    EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-4.log"));
  }
}

// Number 1 is free while 2 and 3 are taken, so the day's file can move into the gap and the higher
// parts need not be renumbered.
TEST_F(LogFileSinkTest, RollingAcrossAGapOverwritesNoPart) {
  FileWriter writer;
  writer.Defaults()->MaxLogFileSize(1);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  std::filesystem::create_directories("Log");
  // With its newline the file has 1,048,577 bytes and is over the limit before the append. The
  // line is still added to it, and only then is it rolled, which gives the size checked at the
  // end.
  norvtest::WriteFile(kLogFile, std::string(1048576, 'x') + "\n");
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
  // 30,000 lines of about 260 bytes make some 7.8 million bytes, enough for seven rolled parts and
  // a remainder in the day's file.
  const int kRecords = 30000;
  // About 260 bytes a line: seven parts of 1 MiB.
  auto text = [](int i) { return std::to_string(i) + std::string(200, 'p'); };
  FileWriter writer;
  writer.Defaults()->MaxLogFileSize(1);
  writer.Start();
  for (int i = 0; i < kRecords; ++i) {
    CLogObjectMessage* m =
        new CLogObjectMessage(Message("Default", INFO, text(i).c_str()));
    // The message is neither used nor deleted here once it has been pushed.
    writer.PushToLogList(m);
  }
  // The files are read right after this call, so Stop must not return before the queued lines have
  // been written.
  writer.Stop();

  // Oldest part first: the highest number, down to the day's file.
  std::vector<std::string> parts;
  // Ten is above the seven parts expected. A part with a higher number would be passed over, and
  // its missing lines would fail the numbering check below.
  for (int k = 10; k >= 1; --k) {
    std::string part = "Log/2024-03-05-" + std::to_string(k) + ".log";
    if (norvtest::FileExists(part)) parts.push_back(part);
  }
  // Without several rolled parts the size checks below would have next to nothing to examine.
  ASSERT_GE(parts.size(), 3u);
  parts.push_back(kLogFile);
  int next = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    SCOPED_TRACE(parts[p]);
    const std::string content = norvtest::ReadFile(parts[p]);
    if (p + 1 < parts.size()) {
      // Rolled: over the limit, and not yet over it without its last line.
      size_t lastLine = content.rfind('\n', content.size() - 2);
      // The search for the last line starts at size - 2 to step over the final newline. For
      // "ab\ncd\n", 6 bytes, it finds index 2, and 2 + 1 = 3 is the size without "cd\n". The two
      // checks together say that the last line, and no earlier one, passed the limit.
      EXPECT_GT(content.size(), 1048576u);
      EXPECT_LE(lastLine + 1, 1048576u);
    } else {
      EXPECT_LE(content.size(), 1048576u);
    }
    std::istringstream in(content);
    // `next` runs on from one part to the following one, so a line lost, repeated or swapped where
    // two parts meet is noticed too.
    for (std::string line; std::getline(in, line); ++next) {
      ASSERT_EQ(line + "\n",
                Message("Default", INFO, text(next).c_str()).GenerateLogData());
    }
  }
  // Catches lines missing at the very end, which the comparison in the loop cannot see.
  EXPECT_EQ(next, kRecords);
}

// Seconds since the epoch of a moment on the day `days` before today.
long long DaysAgo(int days, unsigned int hour, unsigned int minute) {
  // Noon leaves room on both sides: if the clocks went forward in between, going back 86,400
  // seconds from 12:00 lands on 11:00 of the day before, which is still the right date.
  _STSystemTime noon = COsSystemTime::GetSystemTime();
  noon.wHour = 12;
  noon.wMinute = 0;
  noon.wSecond = 0;
  noon.wMilliseconds = 0;
  // From noon, whole days of 86,400 seconds stay on the right calendar day
  // even across a change of daylight saving time.
  _STSystemTime day = COsSystemTime::FromEpochSeconds(
      COsSystemTime::ToEpochSeconds(noon) - days * 86400LL, 0);
  // The wanted time is set only after the date has been found, because from 23:59 or 00:01 a shift
  // of one hour could end on a neighbouring day.
  day.wHour = static_cast<uint16_t>(hour);
  day.wMinute = static_cast<uint16_t>(minute);
  return COsSystemTime::ToEpochSeconds(day);
}

// The file is written first and dated afterwards, since writing renews its time. An existing file
// keeps its content. A failed ASSERT_TRUE here returns from Age only; the calling test carries on.
void Age(const char* path, int days, unsigned int hour, unsigned int minute) {
  if (!norvtest::FileExists(path)) norvtest::WriteFile(path, "old");
  ASSERT_TRUE(COsFile::SetFileLastWriteTime(path, DaysAgo(days, hour, minute)));
}

// Age is judged by the time of last writing, in calendar days. With the settings untouched, a file
// from 23:59 ten days ago goes and one from 00:01 nine days ago stays, so ten days are kept,
// counting today.
TEST_F(LogFileSinkTest, DeletesOnlyItsOwnOldLogFilesOncePerWriter) {
  // A directory named like a log file, which the clean-up must leave standing.
  std::filesystem::create_directories("Log/2024-01-01.log");
  std::filesystem::create_directories("Log/deeper");
  Age("Log/2024-02-01.log", 10, 23, 59);
  Age("Log/2024-02-02.log", 9, 0, 1);
  Age("Log/2024-03-05-1.log", 30, 12, 0);
  Age("Log/2024-03-05-12.log", 30, 12, 0);
  // Other programs' files, whatever their age.
  const char* const kForeign[] = {
      "Log/build.log",        "Log/old.txt",          "Log/x.LOG",
      "Log/2024-03-05-x.log", "Log/2024-3-05.log",    "Log/20240305.log",
      "Log/2024-03-05-.log",  "Log/2024-03-05.log.1", "Log/a2024-03-05.log",
      "Log/deeper/2024-01-01.log",
  };
  for (const char* path : kForeign) Age(path, 30, 12, 0);
  {
    FileWriter writer;
    CLogObjectMessage m = Message("Default", INFO, "Pump started");
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_FALSE(norvtest::FileExists("Log/2024-02-01.log"));
    EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-1.log"));
    EXPECT_FALSE(norvtest::FileExists("Log/2024-03-05-12.log"));
    EXPECT_TRUE(norvtest::FileExists("Log/2024-02-02.log"));
    for (const char* path : kForeign) {
      EXPECT_TRUE(norvtest::FileExists(path)) << path;
    }
    EXPECT_TRUE(norvtest::FileExists("Log/2024-01-01.log"));
    EXPECT_TRUE(norvtest::FileExists(kLogFile));

    // Grown old while the writer runs: kept until a new writer starts.
    Age("Log/2024-02-20.log", 20, 12, 0);
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    // The file is 20 days old and would have gone in the first clean-up; it stays because this
    // writer has already done its one pass.
    EXPECT_TRUE(norvtest::FileExists("Log/2024-02-20.log"));
  }
  FileWriter next;
  // The limit is per writer: the file nine days old that the first writer kept is now past it.
  next.Defaults()->RollingDays(1);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  ASSERT_EQ(next.WriteLogToFile(&m), 0);
  EXPECT_FALSE(norvtest::FileExists("Log/2024-02-20.log"));
  // With one day kept, only files written today stay.
  EXPECT_FALSE(norvtest::FileExists("Log/2024-02-02.log"));
  // The name carries a date long gone, but the file was written just now, and the time of writing
  // decides.
  EXPECT_TRUE(norvtest::FileExists(kLogFile));
  EXPECT_TRUE(norvtest::FileExists("Log/build.log"));
}

// The clean-up waits for the first line that reaches a file: a line kept
// out or one that could not be written leaves it to the next.
TEST_F(LogFileSinkTest, CleanUpRunsOnTheFirstSuccessfulAppend) {
  norvtest::WriteFile("blocker", "a file where a directory should be");
  std::filesystem::create_directories("Log");
  Age("Log/2024-01-01.log", 30, 12, 0);
  FileWriter writer;
  // DEBUG is below the default least level, so the call succeeds without touching a file, and the
  // old file must still be there.
  CLogObjectMessage debug = Message("Default", DEBUG, "kept out");
  ASSERT_EQ(writer.WriteLogToFile(&debug), 0);
  EXPECT_TRUE(norvtest::FileExists("Log/2024-01-01.log"));

  writer.Defaults()->LogDir("blocker/logs");
  CLogObjectMessage lost = Message("Default", INFO, "lost");
  // Had this failed append used up the writer's single clean-up, the old file would survive the
  // final check.
  ASSERT_EQ(writer.WriteLogToFile(&lost), -1);

  // Null brings back the default "Log" directory, where the old file lies.
  writer.Defaults()->LogDir(nullptr);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  ASSERT_EQ(writer.WriteLogToFile(&m), 0);
  EXPECT_FALSE(norvtest::FileExists("Log/2024-01-01.log"));
}

// Host type 0: the host directory of the first file is the one cleaned.
TEST_F(LogFileSinkTest, CleanUpOfHostTypeZeroCoversTheFirstHostDirectory) {
  std::filesystem::create_directories("Log/Line7");
  std::filesystem::create_directories("Log/Line8");
  Age("Log/Line7/2024-01-01.log", 30, 12, 0);
  Age("Log/Line8/2024-01-01.log", 30, 12, 0);
  Age("Log/2024-01-01.log", 30, 12, 0);
  FileWriter writer(LOGHOST_LOCAL);
  CLogObjectMessage m = Message("Line7", INFO, "Pump started");
  ASSERT_EQ(writer.WriteLogToFile(&m), 0);
  CLogObjectMessage other = Message("Line8", INFO, "Pump started");
  // The one clean-up was spent on Log/Line7, so this host's first line starts no other, and the
  // old files in Log/Line8 and in Log itself remain.
  ASSERT_EQ(writer.WriteLogToFile(&other), 0);
  EXPECT_FALSE(norvtest::FileExists("Log/Line7/2024-01-01.log"));
  EXPECT_TRUE(norvtest::FileExists("Log/Line7/2024-03-05.log"));
  EXPECT_TRUE(norvtest::FileExists("Log/Line8/2024-01-01.log"));
  EXPECT_TRUE(norvtest::FileExists("Log/2024-01-01.log"));
}

// A settings file's RollingDays 0 reads as 1: today's files stay.
TEST_F(LogFileSinkTest, RollingDaysZeroInASettingsFileKeepsToday) {
  std::filesystem::create_directories("LogConfigs");
  norvtest::WriteFile(
      "LogConfigs/Default.config",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Configuration>"
      "<LogConfiguraton><LogSettings><HostName>Default</HostName>"
      "<RollingDays>0</RollingDays></LogSettings></LogConfiguraton>"
      "</Configuration>\n");
  std::filesystem::create_directories("Log");
  // With one day kept, even yesterday's file is too old.
  Age("Log/2024-03-04.log", 1, 12, 0);
  Age("Log/2024-03-03.log", 2, 12, 0);
  FileWriter writer;
  CWriteLogThreadTestPeer::LoadAllLogConfiguration(writer);
  // Untouched settings keep ten days, so a 1 here shows both that the file was read and that its 0
  // was raised.
  ASSERT_EQ(writer.Defaults()->RollingDays(), 1);
  CLogObjectMessage m = Message("Default", INFO, "Pump started");
  ASSERT_EQ(writer.WriteLogToFile(&m), 0);
  EXPECT_EQ(norvtest::ReadFile(kLogFile), m.GenerateLogData());
  EXPECT_FALSE(norvtest::FileExists("Log/2024-03-04.log"));
  EXPECT_FALSE(norvtest::FileExists("Log/2024-03-03.log"));
}

// The writer's own batches hand the sink the settings they looked up. The
// first line goes out at once with the clean-up; later lines wait in the
// batch buffer until Flush.
TEST_F(LogFileSinkTest, SinkAppliesTheSettingsHandedInAndBuffersUntilFlush) {
  CLogFileSink sink(LOGHOST_CLIENT);
  CLogSettings settings;
  // Counts newlines on disk, so lines still waiting in the buffer do not show.
  auto lines = [] {
    const std::string text = norvtest::ReadFile(kLogFile);
    return std::count(text.begin(), text.end(), '\n');
  };
  std::string expected;
  for (const char* text : {"one", "two", "three", "four"}) {
    CLogObjectMessage m = Message("Other", INFO, text);
    // The `true` asks for buffering. "one" is written at once, while "two", "three" and "four"
    // wait for Flush.
    ASSERT_EQ(sink.Append(&m, &settings, true), 0);
    expected += m.GenerateLogData();
  }
  EXPECT_EQ(lines(), 1);
  ASSERT_EQ(sink.Flush(), 0);
  EXPECT_EQ(norvtest::ReadFile(kLogFile), expected);

  // The level is changed in the same settings object and must count from the next Append on.
  settings.LogLevel(ERROR);
  CLogObjectMessage info = Message("Other", INFO, "kept out");
  EXPECT_EQ(sink.Append(&info, &settings, true), 0);
  // Null settings are an error, -1, unlike a line that is merely kept out, which gives 0.
  EXPECT_EQ(sink.Append(&info, nullptr, true), -1);
  ASSERT_EQ(sink.Flush(), 0);
  EXPECT_EQ(lines(), 4);
}

struct BatchStep {
  const char* logDir;
  const char* host;
  const char* stamp;
  ELogLevel level;
  // Empty: kept out by the least level.
  std::string file;
};

// One sink, lines buffered, each with other parts of its path than the one
// before (the directory changed in the same settings, the host, the date):
// each line still goes to its own file, and a line kept out between them
// reaches the diagnostic log only.
TEST_F(LogFileSinkTest, BufferedLinesFollowEveryChangeOfTheirPath) {
  const std::string today = norvtest::TodaysLogPath("a/");
  const BatchStep steps[] = {
      {"a", "H1", kStamp, INFO, "a/H1/2024-03-05.log"},
      {"a", "H1", kStamp, INFO, "a/H1/2024-03-05.log"},
      {"a", "H1", kStamp, DEBUG, ""},
      {"a", "H2", kStamp, INFO, "a/H2/2024-03-05.log"},
      {"a", "H2", kStamp, DEBUG, ""},
      {"a", "H1", kStamp, INFO, "a/H1/2024-03-05.log"},
      {"b", "H1", kStamp, INFO, "b/H1/2024-03-05.log"},
      {"b", "H1", "2024-03-06 00:00:00,000", INFO, "b/H1/2024-03-06.log"},
      // The same first bytes as the date before, and more of them.
      {"b", "H1", "2024-03-060 00:00:00,000", INFO, "b/H1/2024-03-060.log"},
      {"b", "H1", "2024-03-06", INFO, "b/H1/2024-03-06.log"},
      {"b", "H1", "2024-03-0", INFO, "b/H1/2024-03-0.log"},
      {"b", nullptr, "2024-03-0", INFO, "b/2024-03-0.log"},
      {"b", "../x", "2024-03-0", INFO, "b/2024-03-0.log"},
      {"b", "H1", "2024-03-0", INFO, "b/H1/2024-03-0.log"},
      {"a", nullptr, nullptr, INFO, today},
      {"a", nullptr, "a/b 00:00", INFO, today},
      {"a", "H1", kStamp, INFO, "a/H1/2024-03-05.log"},
  };
  COsLog::GetInstance()->SetPortSink(&CollectPort, nullptr);
  g_port.clear();
  CLogFileSink sink(LOGHOST_LOCAL);
  CLogSettings settings;
  settings.LogLevel(INFO);
  std::map<std::string, std::string> expected;
  std::vector<std::string> port;
  int i = 0;
  for (const BatchStep& step : steps) {
    // The same settings object is used throughout, so the sink cannot tell from an unchanged
    // pointer that the directory is unchanged.
    settings.LogDir(step.logDir);
    const std::string text = "line " + std::to_string(i++);
    CLogObjectMessage m = Message(step.host, step.level, text.c_str(),
                                  step.stamp);
    ASSERT_EQ(sink.Append(&m, &settings, true), 0) << text;
    port.push_back(m.GenerateLogData());
    // Lines are gathered per file in the order of the steps, which is the order they must have on
    // disk; kept-out lines count for the port alone.
    if (!step.file.empty()) expected[step.file] += m.GenerateLogData();
  }
  ASSERT_EQ(sink.Flush(), 0);
  std::set<std::string> files;
  for (const auto& entry : expected) {
    files.insert(entry.first);
    EXPECT_EQ(norvtest::ReadFile(entry.first), entry.second) << entry.first;
  }
  // Shows that no line made a file outside the expected ones.
  EXPECT_EQ(AllFiles(), files);
  EXPECT_EQ(g_port, port);
}

// Every line of the day's files of `dir`, oldest part first, and whether
// each part rolled at the line that took it past 1 MiB.
std::vector<std::string> DayLines(const std::string& dir, bool* rolledRight) {
  std::vector<std::string> parts;
  for (int k = 20; k >= 1; --k) {
    std::string part = dir + "2024-03-05-" + std::to_string(k) + ".log";
    if (norvtest::FileExists(part)) parts.push_back(part);
  }
  // The day's own file is the newest, so it comes last, and it alone is exempt from the size check
  // below. If it is the only file, nothing has rolled and `rolledRight` starts out false.
  parts.push_back(dir + "2024-03-05.log");
  *rolledRight = parts.size() > 1;
  std::vector<std::string> lines;
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::string content = norvtest::ReadFile(parts[p]);
    if (p + 1 < parts.size()) {
      const size_t lastLine = content.rfind('\n', content.size() - 2);
      if (content.size() <= 1048576u || lastLine + 1 > 1048576u) {
        *rolledRight = false;
      }
    }
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The number makes a line recognisable and the 200 letters make it long enough to reach the limit
// quickly.
std::string Padded(int i) { return std::to_string(i) + std::string(200, 'p'); }

// A daemon changes its directory after its first line: the settings' path
// now names a file in the new directory, and that file is the one measured.
TEST_F(LogFileSinkTest, AfterAChdirLinesGoWhereTheSettingsSayAndRollThere) {
  // About 2.6 million bytes, so the file in the new directory rolls twice.
  const int kRecords = 10000;
  FileWriter writer;
  writer.Defaults()->MaxLogFileSize(1);
  writer.Start();
  writer.PushToLogList(new CLogObjectMessage(Message("Default", INFO, "first")));
  // The first line must be on disk before the directory changes, or it could end up under "moved"
  // instead.
  ASSERT_TRUE(norvtest::WaitFor([] { return norvtest::FileExists(kLogFile); }));
  std::filesystem::create_directories("moved");
  // The working directory belongs to the whole process, so the change holds for the writer thread
  // as well.
  ASSERT_EQ(chdir("moved"), 0);
  for (int i = 0; i < kRecords; ++i) {
    writer.PushToLogList(
        new CLogObjectMessage(Message("Default", INFO, Padded(i).c_str())));
  }
  // Stop comes before the way back; lines still queued would otherwise be written to the old Log
  // directory.
  writer.Stop();
  ASSERT_EQ(chdir(".."), 0);

  const std::string first = norvtest::ReadFile(kLogFile);
  // Comparing inside EXPECT_TRUE makes a failure print the size only, not the content, which could
  // be large.
  EXPECT_TRUE(first == Message("Default", INFO, "first").GenerateLogData())
      << first.size() << " bytes";
  bool rolledRight = false;
  const std::vector<std::string> lines = DayLines("moved/Log/", &rolledRight);
  EXPECT_TRUE(rolledRight);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(lines[i] + "\n",
              Message("Default", INFO, Padded(i).c_str()).GenerateLogData());
  }
}

// What a rotating program does to the day's file between two batches.
enum class Outside { kRename, kCopyTruncate, kDelete };

TEST_F(LogFileSinkTest, AnOutsideRotationIsNoticedAtTheNextBatch) {
  const Outside cases[] = {Outside::kRename, Outside::kCopyTruncate,
                           Outside::kDelete};
  const std::string before = Message("Default", INFO, "before").GenerateLogData();
  const std::string after = Message("Default", INFO, "after").GenerateLogData();
  for (Outside how : cases) {
    SCOPED_TRACE(static_cast<int>(how));
    std::filesystem::remove_all("Log");
    FileWriter writer;
    writer.Start();
    writer.PushToLogList(
        new CLogObjectMessage(Message("Default", INFO, "before")));
    // Waits until "before" is on disk, so that the rotation falls between two batches and not into
    // the first.
    ASSERT_TRUE(norvtest::WaitFor(
        [&] { return norvtest::ReadFile(kLogFile) == before; }));
    if (how == Outside::kRename) {
      // The new name is not one the sink gives its own parts, so it takes no part in the
      // numbering.
      std::filesystem::rename(kLogFile, "Log/2024-03-05.log.1");
    } else if (how == Outside::kCopyTruncate) {
      std::filesystem::copy_file(kLogFile, "Log/2024-03-05.log.1");
      // The file stays the same one but is now empty. The next line must start at offset 0, not at
      // the old end.
      std::filesystem::resize_file(kLogFile, 0);
    } else {
      std::filesystem::remove(kLogFile);
    }
    writer.PushToLogList(
        new CLogObjectMessage(Message("Default", INFO, "after")));
    writer.Stop();
    // The outcome is the same for all three kinds: a day's file with the new line alone.
    EXPECT_EQ(norvtest::ReadFile(kLogFile), after);
    if (how != Outside::kDelete) {
      EXPECT_EQ(norvtest::ReadFile("Log/2024-03-05.log.1"), before);
    }
  }
}

struct TornCase {
  const char* existing;  // null: no file
  const char* between;   // appended by someone else after the first line
  std::string expected;
};

// A line cut short by a crash or a full disk is ended before the next one.
TEST_F(LogFileSinkTest, ATornLastLineIsEndedBeforeTheNextAppend) {
  const std::string line = Message("Default", INFO, "whole").GenerateLogData();
  const TornCase cases[] = {
      {nullptr, nullptr, line + line},
      {"", nullptr, line + line},
      {"complete\n", nullptr, "complete\n" + line + line},
      {"2024-03-05 09:07:09,042 [0x1] WARN", nullptr,
       "2024-03-05 09:07:09,042 [0x1] WARN\n" + line + line},
      {nullptr, "torn by another", line + "torn by another\n" + line},
      {nullptr, "whole by another\n", line + "whole by another\n" + line},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.expected);
    std::filesystem::remove_all("Log");
    COsLog::GetInstance()->CloseFile();
    std::filesystem::create_directories("Log");
    if (c.existing != nullptr) norvtest::WriteFile(kLogFile, c.existing);
    FileWriter writer;
    CLogObjectMessage m = Message("Default", INFO, "whole");
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    if (c.between != nullptr) {
      // Someone else adds text while the writer lives on, so the sink cannot rely on how its own
      // last line ended. The stream closes at the end of this block, which puts the text on disk
      // before the next append.
      std::ofstream out(kLogFile, std::ios::binary | std::ios::app);
      out << c.between;
    }
    ASSERT_EQ(writer.WriteLogToFile(&m), 0);
    EXPECT_EQ(norvtest::ReadFile(kLogFile), c.expected);
  }
}

}  // namespace
