/*
 * Follows a log record from the write overloads through the writer's queue into the day's file.
 * Tests of single records hold the queue and inspect the record before the writer takes it; tests
 * of the output release the logger first, which drains the queue, and then read the file. The rest
 * cover the default settings file and the logger's life: stopping the writer, releasing the logger
 * twice and starting it again with the next write.
 */
#include "norvlogger/norv_logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "logger/logger_test_support.h"
#include "norvlogger/os_thread.h"
#include "support/temp_dir.h"

using loggertest::HeldQueue;
using norvtest::FileExists;
using norvtest::ReadFile;

namespace {

const char kDefaultConfig[] = "LogConfigs/Default.config";

class LoggerTest : public norvtest::TempDirTest {
 protected:
  // Goes through GetInstance, so the first call in a test also creates the logger and its default
  // settings.
  CWriteLogThread* Writer() {
    return CNorvLogger::GetInstance()->WriterThread();
  }
};

// One call of a write overload, with the fields that the queued record must then have.
struct WriteCase {
  const char* name;
  // The call is stored rather than made, so that it runs only once the test holds the queue.
  std::function<void()> write;
  ELogLevel level;
  ELogCatalogs catalog;
  int errorCode;
  std::string text;
};

// Prints the case name in failure messages, since a std::function has no readable form.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Texts on both sides of the limits: 2000 characters exceed the usual limit of 1023, which kExact
// just meets. The 163 characters of kFits are the most that fit in the record beside the class
// name "Cls", and kBeyond has one more. A longer class name in these cases would move that last
// boundary.
const std::string kLong = Repeat('x', 2000);
const std::string kExact = Repeat('y', 1023);
const std::string kFits = Repeat('f', 163);
const std::string kBeyond = Repeat('b', 164);

class ClassLevelWriteTest : public LoggerTest,
                            public ::testing::WithParamInterface<WriteCase> {};

// Makes the stored call with the queue held and compares the one record it left there with the
// expected fields.
TEST_P(ClassLevelWriteTest, QueuesOneRecordWithTheFieldsOfItsOverload) {
  const WriteCase& c = GetParam();
  HeldQueue queue(Writer());
  ASSERT_TRUE(queue.Held());
  // Runs on the test's own thread, which is why the record's thread id can be compared with the
  // current one below.
  c.write();
  CLogObjectMessage* record = queue.OnlyMessage();
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->HostName(), "Default");
  EXPECT_STREQ(record->LogClassName(), "Cls");
  EXPECT_EQ(record->LogLevel(), c.level);
  EXPECT_EQ(record->LogCatalog(), c.catalog);
  EXPECT_EQ(record->ErrorCode(), c.errorCode);
  // Checked before a std::string is built from it, which a null pointer would not allow.
  ASSERT_NE(record->LogMesssage(), nullptr);
  EXPECT_EQ(std::string(record->LogMesssage()), c.text);
  EXPECT_EQ(record->ThreadID(), COsThread::GetCurrentThreadId());
  EXPECT_EQ(record->LogOutputType(), String);
  EXPECT_NE(record->LogTime(), nullptr);
}

// Between them the cases show what each overload fills in by itself: without a catalog the record
// gets RUNNING, without an error code it gets 0, and without a buffer size the text is cut to 1023
// characters.
INSTANTIATE_TEST_SUITE_P(
    Overloads, ClassLevelWriteTest,
    ::testing::Values(
        WriteCase{"Format",
                  [] { CNorvLogger::WriteLog("Cls", INFO, "n=%d %s", 5, "ok"); },
                  INFO, RUNNING, 0, "n=5 ok"},
        WriteCase{"Catalog",
                  [] { CNorvLogger::WriteLog("Cls", WARNING, OPERATION, "c%c", 'z'); },
                  WARNING, OPERATION, 0, "cz"},
        WriteCase{"ErrorCode",
                  [] { CNorvLogger::WriteLog("Cls", ERROR, COMMUNICATION, -3, "e"); },
                  ERROR, COMMUNICATION, -3, "e"},
        WriteCase{"CutTo1023",
                  [] { CNorvLogger::WriteLog("Cls", INFO, "%s", kLong.c_str()); },
                  INFO, RUNNING, 0, Repeat('x', 1023)},
        WriteCase{"Exactly1023",
                  [] { CNorvLogger::WriteLog("Cls", INFO, "%s", kExact.c_str()); },
                  INFO, RUNNING, 0, kExact},
        WriteCase{"BufferSize10",
                  [] {
                    // The size includes the closing null, so 10 leaves room for nine characters,
                    // "abcdefghi". The unsigned literal picks the overload that takes a buffer
                    // size.
                    CNorvLogger::WriteLog("Cls", INFO, PARAMETERS, 7, 10u, "%s",
                                          "abcdefghijklmnop");
                  },
                  INFO, PARAMETERS, 7, "abcdefghi"},
        // A text is formatted in the record itself while it fits there
        // beside the stamp (163 bytes after "Cls"), else aside and copied.
        WriteCase{"FitsInTheRecord",
                  [] { CNorvLogger::WriteLog("Cls", INFO, "%s", kFits.c_str()); },
                  INFO, RUNNING, 0, kFits},
        WriteCase{"OneByteBeyondTheRecord",
                  [] { CNorvLogger::WriteLog("Cls", INFO, "%s", kBeyond.c_str()); },
                  INFO, RUNNING, 0, kBeyond},
        WriteCase{"CutInTheRecordAtItsRoom",
                  [] {
                    // A size of 164 gives 163 characters plus the null, exactly the room in the
                    // record, so the cut falls on the boundary between the two ways of formatting.
                    CNorvLogger::WriteLog("Cls", INFO, RUNNING, 0, 164u, "%s",
                                          kLong.c_str());
                  },
                  INFO, RUNNING, 0, Repeat('x', 163)},
        WriteCase{"BufferSize0",
                  [] { CNorvLogger::WriteLog("Cls", INFO, RUNNING, 1, 0u, "%s", "abc"); },
                  INFO, RUNNING, 1, ""},
        WriteCase{"BufferSize3000",
                  [] {
                    // A size given by the caller can also raise the limit: all 2000 characters are
                    // kept, not just 1023.
                    CNorvLogger::WriteLog("Cls", INFO, RUNNING, 0, 3000u, "%s",
                                          kLong.c_str());
                  },
                  INFO, RUNNING, 0, kLong},
        // The output type changes nothing in the record.
        WriteCase{"Hex",
                  [] {
                    // Each data byte becomes two upper-case hex digits after the prefix: 01, AB
                    // and FF. The bytes above 7F also show that no sign extension gets into the
                    // digits.
                    CNorvLogger::WriteLog("Cls", INFO, PARAMETERS, Binary, 4, 3u,
                                          "\x01\xAB\xff", "pre:");
                  },
                  INFO, PARAMETERS, 4, "pre:01ABFF"},
        WriteCase{"HexLengthZero",
                  [] {
                    // With a length of 0 the data is ignored even though the pointer is valid, and
                    // only the prefix remains.
                    CNorvLogger::WriteLog("Cls", INFO, RUNNING, Binary, 0, 0u, "ab",
                                          "pre:");
                  },
                  INFO, RUNNING, 0, "pre:"},
        WriteCase{"HexNullPrefix",
                  [] {
                    // The length decides how much is read, not a null byte in the data: the second
                    // byte is 00 and still appears, giving "1000". A null prefix adds nothing.
                    CNorvLogger::WriteLog("Cls", INFO, RUNNING, String, 0, 2u,
                                          "\x10\x00", nullptr);
                  },
                  INFO, RUNNING, 0, "1000"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(LoggerTest, NullFormatOrDataQueuesNothingAndNullClassNameIsKept) {
  // A typed pointer rather than a bare nullptr, so that the calls below resolve to the overloads
  // that take a format.
  const char* noFormat = nullptr;
  HeldQueue queue(Writer());
  ASSERT_TRUE(queue.Held());
  CNorvLogger::WriteLog("Cls", INFO, noFormat, 1);
  CNorvLogger::WriteLog("Cls", INFO, RUNNING, noFormat, 1);
  CNorvLogger::WriteLog("Cls", INFO, RUNNING, 0, noFormat, 1);
  CNorvLogger::WriteLog("Cls", INFO, RUNNING, 0, 10u, noFormat, 1);
  CNorvLogger::WriteLog("Cls", INFO, RUNNING, String, 0, 4u, nullptr, "p");
  // Checked once for all five calls; a record from any of them would show up here.
  EXPECT_TRUE(queue.Queued().empty());

  // Unlike the format, the class name may be null: the record is queued and keeps the null instead
  // of an empty string.
  CNorvLogger::WriteLog(nullptr, INFO, "%s", "anonymous");
  CLogObjectMessage* record = queue.OnlyMessage();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->LogClassName(), nullptr);
}

// A missing host name is filled in from the logger, while one that is already set is left alone.
// Null and records that are not messages are refused.
TEST_F(LoggerTest, WriteToLogFillsTheHostNameAndRefusesOtherKinds) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  HeldQueue queue(Writer());
  ASSERT_TRUE(queue.Held());

  // Lives on the stack and stays with the caller, so the queue must not keep a pointer to it.
  CLogObjectMessage anonymous;
  anonymous.LogMesssage("a");
  EXPECT_TRUE(logger->WriteToLog(&anonymous));
  EXPECT_STREQ(anonymous.HostName(), "Default");  // the caller's record too

  CLogObjectMessage named;
  named.HostName("Line7");
  named.LogMesssage("b");
  EXPECT_TRUE(logger->WriteToLog(&named));

  CLogObjectMessage other;
  // Only the kind is changed, so the refusal can have no other cause.
  other.LogObjType(LOGNOTEXT);
  EXPECT_FALSE(logger->WriteToLog(&other));
  EXPECT_FALSE(logger->WriteToLog(nullptr));

  std::vector<CLogObject*> queued = queue.Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_NE(queued[0], &anonymous);  // a copy is queued
  EXPECT_STREQ(queued[0]->HostName(), "Default");
  EXPECT_STREQ(queued[1]->HostName(), "Line7");
  EXPECT_STREQ(static_cast<CLogObjectMessage*>(queued[1])->LogMesssage(), "b");
}

// Every write refuses a level outside TRACE..FATAL and a catalog outside
// the five; a record without their names that reaches the writer another
// way still makes a line with its line end.
TEST_F(LoggerTest, WritesRefuseLevelsAndCatalogsWithoutANameAndNoLineLacksItsEnd) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  // Lets every level through, so that an empty queue is due to the missing name and not to the
  // level filter.
  ASSERT_TRUE(CNorvLogger::SetConfig("LogLevel", "ALL"));
  // The first four rows pair a bad level with a good catalog, the last two a good level with a
  // catalog just below and just above the range.
  const struct {
    int level;
    int catalog;
  } kUnnamed[] = {{-1, 2}, {0, 2}, {7, 2}, {8, 2}, {3, -1}, {3, 5}};
  {
    HeldQueue queue(Writer());
    ASSERT_TRUE(queue.Held());
    for (const auto& c : kUnnamed) {
      ELogLevel level = static_cast<ELogLevel>(c.level);
      ELogCatalogs catalog = static_cast<ELogCatalogs>(c.catalog);
      // This overload takes no catalog and uses RUNNING, so it belongs only to the rows with that
      // catalog. In the rows where the catalog is what is wrong, it would be a valid write.
      if (catalog == RUNNING) CNorvLogger::WriteLog("Cls", level, "%s", "a");
      CNorvLogger::WriteLog("Cls", level, catalog, "%s", "b");
      CNorvLogger::WriteLog("Cls", level, catalog, 1, "%s", "c");
      CNorvLogger::WriteLog("Cls", level, catalog, 1, 10u, "%s", "d");
      CNorvLogger::WriteLog("Cls", level, catalog, String, 1, 1u, "e", "p");
      CLogObjectMessage record;
      record.LogLevel(level);
      record.LogCatalog(catalog);
      EXPECT_FALSE(logger->WriteToLog(&record)) << c.level << " " << c.catalog;
      // Checked inside the loop, so that a failure names the pair that got through.
      EXPECT_TRUE(queue.Queued().empty()) << c.level << " " << c.catalog;
    }
    // Pushed straight to the writer, past the checks of the write functions. It is allocated with
    // new and not deleted here, because the queue takes it over.
    CLogObjectMessage* unnamed = new CLogObjectMessage();
    unnamed->HostName("Default");
    unnamed->LogLevel(static_cast<ELogLevel>(8));
    Writer()->PushToLogList(unnamed);
  }
  // Written after the unnamed record: had that one left out its line end, this text would run on
  // in the same line and the count below would be off.
  CNorvLogger::WriteLog("Cls", INFO, "%s", "next");
  CNorvLogger::FreeInstance();
  std::vector<std::string> lines = loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), 3u);  // the test's plug, the blank, the next line
  EXPECT_EQ(lines[1], " ");
  EXPECT_NE(lines[2].find("] INFO RUNNING 0 Cls next "), std::string::npos) << lines[2];
}

// The name set at run time must reach both paths: the records made by the static write and the
// caller's own records passed to WriteToLog.
TEST_F(LoggerTest, RecordsCarryTheHostNameSetAtRunTime) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  EXPECT_EQ(logger->SetConfiguration("HostName", "Line7"), CONFIG_UNCHANGED);
  HeldQueue queue(Writer());
  ASSERT_TRUE(queue.Held());
  CNorvLogger::WriteLog("Cls", INFO, "x");
  CLogObjectMessage record;
  record.LogMesssage("y");
  logger->WriteToLog(&record);
  std::vector<CLogObject*> queued = queue.Queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_STREQ(queued[0]->HostName(), "Line7");
  EXPECT_STREQ(queued[1]->HostName(), "Line7");
}

TEST_F(LoggerTest, StoppedWriterTakesNothingAndTheWriteStillSucceeds) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  // Stops only the writer; the logger object stays in place and keeps accepting calls.
  logger->WriterThread()->Stop();
  CLogObjectMessage record;
  record.LogMesssage("dropped");
  // True means that the record was acceptable, not that it was or will be written.
  EXPECT_TRUE(logger->WriteToLog(&record));
  CNorvLogger::WriteLog("Cls", INFO, "dropped too");
  CNorvLogger::FreeInstance();
  EXPECT_EQ(ReadFile(norvtest::TodaysLogPath()), "");
}

// Goes the whole way from call to file with the default level INFO, so the DEBUG line must be
// missing and one line remains.
TEST_F(LoggerTest, WrittenLineReachesTheDaysFile) {
  CNorvLogger::WriteLog("Reader", INFO, "%s", "Started");
  CNorvLogger::WriteLog("Reader", DEBUG, "%s", "below the least level");
  CNorvLogger::FreeInstance();
  std::vector<std::string> lines =
      loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), 1u);
  // Compares the full line, thread id included; the write was made on this thread.
  EXPECT_TRUE(loggertest::IsLogLine(lines[0], COsThread::GetCurrentThreadId(),
                                     "INFO RUNNING 0 Reader Started "))
      << lines[0];
}

// Queues far more quickly than lines are written, so that many records are likely to be waiting at
// the release. All 2000 must be in the file, and the last must be number 1999.
TEST_F(LoggerTest, FreeInstanceDrainsEveryQueuedRecord) {
  const int kCount = 2000;
  for (int i = 0; i < kCount; ++i) CNorvLogger::WriteLog("Drain", INFO, "%d", i);
  CNorvLogger::FreeInstance();
  std::vector<std::string> lines =
      loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  EXPECT_NE(lines.back().find("Drain 1999 "), std::string::npos);
}

TEST_F(LoggerTest, FirstWriteMakesTheDefaultSettingsFile) {
  EXPECT_FALSE(FileExists(kDefaultConfig));
  CNorvLogger::WriteLog("Cls", INFO, "x");
  // Read while the logger is still alive: the file is made during the first write, not at release.
  std::string text = ReadFile(kDefaultConfig);
  EXPECT_NE(text.find("<HostName>Default</HostName>"), std::string::npos);
  EXPECT_NE(text.find("<LogLevel>INFO</LogLevel>"), std::string::npos);
  EXPECT_EQ(text.find("LogObjType"), std::string::npos);
  CNorvLogger::FreeInstance();
  // Releasing the logger must not rewrite the file.
  EXPECT_EQ(ReadFile(kDefaultConfig), text);
}

TEST_F(LoggerTest, ExistingDefaultSettingsFileIsNeverOverwritten) {
  // The extra element and the compact layout would not survive if the file were written anew, so
  // the byte comparison below shows even a harmless-looking rewrite. The WARNING level differs
  // from the default INFO and so proves that the file is read.
  const std::string custom =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Configuration><Other>kept</Other><LogConfiguraton><LogSettings>"
      "<HostName>Default</HostName><LogLevel>WARNING</LogLevel>"
      "<ServerUsed>false</ServerUsed></LogSettings></LogConfiguraton>"
      "</Configuration>\n";
  ASSERT_TRUE(std::filesystem::create_directory("LogConfigs"));
  norvtest::WriteFile(kDefaultConfig, custom);
  CNorvLogger::WriteLog("Cls", INFO, "not written below WARNING");
  CNorvLogger::WriteLog("Cls", ERROR, "written");
  CNorvLogger::FreeInstance();
  // A second start finds the file as well and has to leave it alone just like the first.
  CNorvLogger::WriteLog("Cls", ERROR, "second logger");
  CNorvLogger::FreeInstance();
  EXPECT_EQ(ReadFile(kDefaultConfig), custom);
  std::vector<std::string> lines =
      loggertest::ReadLines(norvtest::TodaysLogPath());
  // The two ERROR lines, one from each run, which also shows that the second run appends to the
  // day's file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Cls written "), std::string::npos);
}

// Releasing before the first use must not create a logger, so neither directory may appear. A
// second release in a row must neither fail nor write another line.
TEST_F(LoggerTest, FreeInstanceWithoutLoggerAndTwiceDoesNothing) {
  CNorvLogger::FreeInstance();
  EXPECT_FALSE(FileExists("LogConfigs"));
  EXPECT_FALSE(FileExists("Log"));
  CNorvLogger::WriteLog("Cls", INFO, "x");
  CNorvLogger::FreeInstance();
  CNorvLogger::FreeInstance();
  EXPECT_EQ(loggertest::ReadLines(norvtest::TodaysLogPath()).size(), 1u);
}

// The released logger rests (a write may still be inside it) and wakes
// for the next write, as a new one: default host name, writer running.
TEST_F(LoggerTest, WriteAfterFreeInstanceStartsTheLoggerAgain) {
  // Set on the first run so that the default name seen later proves a fresh start, not leftover
  // state.
  ASSERT_TRUE(CNorvLogger::SetConfig("HostName", "Line7"));
  CNorvLogger::FreeInstance();
  CNorvLogger::WriteLog("Cls", INFO, "after");
  // The write above has already started the logger again; this call only fetches it for a look at
  // its state.
  CNorvLogger* logger = CNorvLogger::GetInstance();
  ASSERT_NE(logger->WriterThread(), nullptr);
  EXPECT_STREQ(logger->HostName(), "Default");
  EXPECT_TRUE(logger->WriterThread()->IsRunning());
  CNorvLogger::FreeInstance();
  EXPECT_EQ(loggertest::ReadLines(norvtest::TodaysLogPath()).size(), 1u);
}

}  // namespace
