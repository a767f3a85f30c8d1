/*
 * Checks how a setting travels from SetConfiguration into the saved settings file and the writer's
 * queue. A table of cases covers accepted, repeated and refused values; the remaining tests cover
 * host names, locking, failed saves and many changes in a row. Most hold the writer's queue while
 * they make a change, so that the records it produces can be counted before the writer takes them.
 * A real change is saved and queues one settings record, while unchanged and refused values do
 * neither.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger_test_support.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/norv_logger.h"
#include "support/temp_dir.h"

using loggertest::HeldQueue;
using norvtest::FileExists;
using norvtest::ReadFile;

namespace {

const char kDefaultConfig[] = "LogConfigs/Default.config";

// Either pointer may be null, since the cases also cover null keys and values.
struct Step {
  const char* key;
  const char* value;
};

// One row of the table: the steps that prepare the state, the step under test, its result and the
// texts that the saved file must or must not hold afterwards.
struct ConfigCase {
  const char* name;
  std::vector<Step> before;  // applied first, results not checked
  Step step;
  ELogConfigReturnValue expected;
  std::vector<const char*> present;  // texts found in the saved file, in order
  std::vector<const char*> absent;   // texts not found in it
};

// Found by GoogleTest through its name and argument type; failures then show the case name instead
// of the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class SetConfigurationTest : public norvtest::TempDirTest,
                             public ::testing::WithParamInterface<ConfigCase> {};

// Runs the preparing steps, takes a copy of the file, then makes the one change with the queue
// held. The result, the queue and the file must all tell the same story.
TEST_P(SetConfigurationTest, AppliesSavesAndQueuesOnlyRealChanges) {
  const ConfigCase& c = GetParam();
  CNorvLogger* logger = CNorvLogger::GetInstance();
  // Done before the queue is held, so the records of these steps are not counted with the one
  // under test.
  for (const Step& step : c.before) logger->SetConfiguration(step.key, step.value);
  std::string before = ReadFile(kDefaultConfig);
  ASSERT_FALSE(before.empty());

  std::vector<CLogObject*> queued;
  {
    // The scope limits how long the writer is held. The queued pointers are looked at only inside
    // it, because afterwards the writer may take the records.
    HeldQueue queue(logger->WriterThread());
    ASSERT_TRUE(queue.Held());
    EXPECT_EQ(logger->SetConfiguration(c.step.key, c.step.value), c.expected);
    queued = queue.Queued();
    if (c.expected == CONFIG_CHANGED) {
      // Must stop the test on failure, as the next lines read element 0.
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0]->LogObjType(), LOGCONFIG);
      EXPECT_STREQ(queued[0]->HostName(), "Default");
    } else {
      EXPECT_TRUE(queued.empty());
    }
  }
  std::string after = ReadFile(kDefaultConfig);
  // An unchanged or refused value must leave the file the same byte for byte, not merely equal in
  // meaning.
  if (c.expected != CONFIG_CHANGED) {
    EXPECT_EQ(after, before);
  }
  // Each search starts where the previous text was found, which makes this a check of order too:
  // in FiltersKeepTheirOrder, B must come before A. After a miss the position is npos, so the
  // texts that follow are reported as missing as well.
  size_t at = 0;
  for (const char* text : c.present) {
    at = after.find(text, at);
    EXPECT_NE(at, std::string::npos) << text << "\n" << after;
  }
  for (const char* text : c.absent) {
    EXPECT_EQ(after.find(text), std::string::npos) << text << "\n" << after;
  }
  // Checked for all cases, refused ones included: the record's kind does not belong in the saved
  // settings.
  EXPECT_EQ(after.find("LogObjType"), std::string::npos);
}

// Each case starts from a new default file, so the "Current" rows pin the defaults: INFO, 8005,
// false and 100. Keys match in any case ("loglevel" works), but level names do not ("debug" is
// refused). Numbers are read as atoi does: " \t+42abc" gives 42, while "x", "" and "0" give 0 and
// are refused. A negative port is accepted, yet its element is left out of the file. Numbers too
// large for an int are clamped, to 2147483647 at the upper end.
const ConfigCase kCases[] = {
    {"LogLevel", {}, {"LogLevel", "DEBUG"}, CONFIG_CHANGED, {"<LogLevel>DEBUG</LogLevel>"}, {}},
    {"LogLevelAgain", {{"LogLevel", "DEBUG"}}, {"LogLevel", "DEBUG"}, CONFIG_UNCHANGED, {}, {}},
    {"LogLevelCurrent", {}, {"LogLevel", "INFO"}, CONFIG_UNCHANGED, {}, {}},
    {"KeyInLowerCase", {}, {"loglevel", "WARNING"}, CONFIG_CHANGED, {"<LogLevel>WARNING</LogLevel>"}, {}},
    {"LevelInLowerCase", {}, {"LogLevel", "debug"}, CONFIG_INVALID, {}, {}},
    {"LevelNoName", {}, {"LogLevel", "LOUD"}, CONFIG_INVALID, {}, {}},
    {"PortZero", {}, {"ServerPort", "0"}, CONFIG_INVALID, {}, {}},
    {"PortEmpty", {}, {"ServerPort", ""}, CONFIG_INVALID, {}, {}},
    {"PortLetter", {}, {"ServerPort", "x"}, CONFIG_INVALID, {}, {}},
    {"PortNegative", {}, {"ServerPort", "-5"}, CONFIG_CHANGED, {}, {"LogServerPort"}},
    {"PortReadAsAtoi", {}, {"ServerPort", " \t+42abc"}, CONFIG_CHANGED, {"<LogServerPort>42</LogServerPort>"}, {}},
    {"PortCurrent", {}, {"ServerPort", "8005"}, CONFIG_UNCHANGED, {}, {}},
    {"PortHugeClamped", {}, {"ServerPort", "99999999999999999999"}, CONFIG_CHANGED,
     {"<LogServerPort>2147483647</LogServerPort>"}, {}},
    {"PortHugeNegativeClamped", {}, {"ServerPort", "-99999999999999999999"}, CONFIG_CHANGED, {},
     {"LogServerPort"}},
    {"PortKeyOfTheFile", {}, {"LogServerPort", "1"}, CONFIG_INVALID, {}, {}},
    {"ServerUsedCapitals", {}, {"ServerUsed", "TRUE"}, CONFIG_CHANGED, {"<ServerUsed>true</ServerUsed>"}, {}},
    {"ServerUsedCurrent", {}, {"ServerUsed", "False"}, CONFIG_UNCHANGED, {}, {}},
    {"ServerUsedOther", {}, {"ServerUsed", "yes"}, CONFIG_INVALID, {}, {}},
    {"ServerIP", {}, {"LogServerIP", "10.0.0.1"}, CONFIG_CHANGED, {"<LogServerIP>10.0.0.1</LogServerIP>"}, {}},
    {"ServerIPAgain", {{"LogServerIP", "host-a"}}, {"LogServerIP", "HOST-A"}, CONFIG_UNCHANGED, {}, {}},
    {"LogDir", {}, {"LogDir", "Logs2"}, CONFIG_CHANGED, {"<LogDir>Logs2</LogDir>"}, {}},
    {"LogDirOtherCase", {{"LogDir", "Logs2"}}, {"LogDir", "LOGS2"}, CONFIG_UNCHANGED, {}, {}},
    {"MaxLogFileSize", {}, {"MaxLogFileSize", "12"}, CONFIG_CHANGED, {"<MaxLogFileSize>12</MaxLogFileSize>"}, {}},
    {"MaxLogFileSizeCurrent", {}, {"MaxLogFileSize", "100"}, CONFIG_UNCHANGED, {}, {}},
    {"RollingDays", {}, {"RollingDays", "3"}, CONFIG_CHANGED, {"<RollingDays>3</RollingDays>"}, {}},
    {"RollingDaysLetter", {}, {"RollingDays", "abc"}, CONFIG_INVALID, {}, {}},
    {"Filter", {}, {"Filter", "Pump"}, CONFIG_CHANGED, {"<Filter>Pump</Filter>"}, {}},
    {"FilterOtherCase", {{"Filter", "Pump"}}, {"Filter", "PUMP"}, CONFIG_UNCHANGED, {}, {}},
    {"FiltersKeepTheirOrder", {{"Filter", "B"}}, {"Filter", "A"}, CONFIG_CHANGED,
     {"<Filter>B</Filter>", "<Filter>A</Filter>"}, {}},
    {"UnknownKey", {}, {"Nope", "1"}, CONFIG_INVALID, {}, {}},
    {"NullKey", {}, {nullptr, "1"}, CONFIG_INVALID, {}, {}},
    {"NullServerIP", {}, {"LogServerIP", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullServerPort", {}, {"ServerPort", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullLogLevel", {}, {"LogLevel", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullLogDir", {}, {"LogDir", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullServerUsed", {}, {"ServerUsed", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullMaxLogFileSize", {}, {"MaxLogFileSize", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullRollingDays", {}, {"RollingDays", nullptr}, CONFIG_INVALID, {}, {}},
    {"NullFilter", {}, {"Filter", nullptr}, CONFIG_INVALID, {}, {}},
    // The host name is not a setting: nothing saved or queued.
    {"HostName", {}, {"HostName", "Line7"}, CONFIG_UNCHANGED, {}, {}},
    {"NullHostName", {}, {"HostName", nullptr}, CONFIG_UNCHANGED, {}, {}},
};

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Keys, SetConfigurationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           return std::string(info.param.name);
                         });

class HostNameTest : public norvtest::TempDirTest {};

// Follows a host change through the files: switching the name alone creates nothing, and the first
// real change afterwards writes the new host's file, starting from the settings of the default
// one.
TEST_F(HostNameTest, FirstChangeForANewHostMakesItsFileFromTheDefaultOne) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  // Changed under "Default" first, so that WARNING in Line7's file below can only have come from
  // the default file and not from built-in defaults.
  ASSERT_EQ(logger->SetConfiguration("LogLevel", "WARNING"), CONFIG_CHANGED);
  ASSERT_EQ(logger->SetConfiguration("HostName", "Line7"), CONFIG_UNCHANGED);
  EXPECT_FALSE(FileExists("LogConfigs/Line7.config"));
  {
    HeldQueue queue(logger->WriterThread());
    ASSERT_TRUE(queue.Held());
    ASSERT_EQ(logger->SetConfiguration("RollingDays", "3"), CONFIG_CHANGED);
    std::vector<CLogObject*> queued = queue.Queued();
    ASSERT_EQ(queued.size(), 1u);
    // The queued record names the new host, not "Default".
    EXPECT_STREQ(queued[0]->HostName(), "Line7");
  }
  std::string own = ReadFile("LogConfigs/Line7.config");
  EXPECT_NE(own.find("<HostName>Line7</HostName>"), std::string::npos) << own;
  EXPECT_NE(own.find("<LogLevel>WARNING</LogLevel>"), std::string::npos) << own;
  EXPECT_NE(own.find("<RollingDays>3</RollingDays>"), std::string::npos) << own;
  // The change must stay with the new host; the default file keeps its own value.
  EXPECT_EQ(ReadFile("LogConfigs/Default.config").find("<RollingDays>3<"), std::string::npos);

  // Later changes build on the host's own file; null returns to "Default".
  EXPECT_EQ(logger->SetConfiguration("RollingDays", "3"), CONFIG_UNCHANGED);
  EXPECT_EQ(logger->SetConfiguration("HostName", nullptr), CONFIG_UNCHANGED);
  EXPECT_STREQ(logger->HostName(), "Default");
  // The same "3" that was unchanged for Line7 is a change here, because the default settings never
  // received it.
  EXPECT_EQ(logger->SetConfiguration("RollingDays", "3"), CONFIG_CHANGED);
}

// A host name with a path separator cannot name a settings file, so setting changes are refused.
// Log writes still go through and carry the name as given.
TEST_F(HostNameTest, HostNameThatIsNotPlainNamesNoFileAndLogsUnderLog) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  ASSERT_EQ(logger->SetConfiguration("HostName", "a/b"), CONFIG_UNCHANGED);
  {
    HeldQueue queue(logger->WriterThread());
    ASSERT_TRUE(queue.Held());
    // Without a file the change could never apply.
    EXPECT_EQ(logger->SetConfiguration("RollingDays", "3"), CONFIG_INVALID);
    EXPECT_TRUE(queue.Queued().empty());
    CNorvLogger::WriteLog("Cls", INFO, "from a/b");
    ASSERT_EQ(queue.Queued().size(), 1u);
    EXPECT_STREQ(queue.Queued()[0]->HostName(), "a/b");
  }
  // Drains the queue, so the log file is complete before the directory is listed.
  CNorvLogger::FreeInstance();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_normal().string());
  }
  // Directory order is unspecified, so the list is sorted before comparing. The log file comes
  // first because '/' sorts before 'C' in "LogConfigs".
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{norvtest::TodaysLogPath(), "LogConfigs/Default.config"}));
  EXPECT_NE(ReadFile(norvtest::TodaysLogPath()).find("Cls from a/b "), std::string::npos);
}

// Refuses an unknown key, a bad number and a bad level in turn, since each may leave the function
// by a different path and each has to give up the lock.
TEST_F(HostNameTest, RefusalsLeaveTheConfigurationLockFree) {
  CNorvLogger* logger = CNorvLogger::GetInstance();
  EXPECT_EQ(logger->SetConfiguration("Nope", "1"), CONFIG_INVALID);
  EXPECT_EQ(logger->SetConfiguration("ServerPort", "x"), CONFIG_INVALID);
  EXPECT_EQ(logger->SetConfiguration("LogLevel", "info"), CONFIG_INVALID);
  std::atomic<bool> done{false};
  // The check needs a second thread: a lock that its owner may enter again would let this thread
  // through even if it were still held.
  std::thread other([&] {
    logger->SetConfiguration("RollingDays", "4");
    done = true;
  });
  EXPECT_TRUE(norvtest::WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
  other.join();
}

// A change that cannot be saved never applies (the writer reads the file):
// it is refused and nothing is queued. A regular file in the place of the
// directory stops the save even for root.
TEST_F(HostNameTest, ChangeThatCannotBeSavedIsRefused) {
  // Put in place before the logger exists, so that even the first default settings file cannot be
  // made.
  norvtest::WriteFile("LogConfigs", "not a directory");
  CNorvLogger* logger = CNorvLogger::GetInstance();
  {
    HeldQueue queue(logger->WriterThread());
    ASSERT_TRUE(queue.Held());
    EXPECT_FALSE(CNorvLogger::SetConfig("LogLevel", "DEBUG"));
    EXPECT_TRUE(queue.Queued().empty());
    // An unchanged value needs no save.
    EXPECT_TRUE(CNorvLogger::SetConfig("LogLevel", "INFO"));
  }
  // Shows that the refused DEBUG did not take effect in memory either: the level is still INFO, so
  // this line must not reach the file.
  CNorvLogger::WriteLog("Cls", DEBUG, "%s", "below the least level");
  CNorvLogger::FreeInstance();
  EXPECT_EQ(ReadFile(norvtest::TodaysLogPath()).find("below the least level"), std::string::npos);
}

// The first call changes the level and the second finds it already set; both count as success.
// Only refused values, such as a level in the wrong case or a null key, give false.
TEST_F(HostNameTest, SetConfigIsTrueForAcceptedValues) {
  EXPECT_TRUE(CNorvLogger::SetConfig("LogLevel", "ERROR"));
  EXPECT_TRUE(CNorvLogger::SetConfig("LogLevel", "ERROR"));
  EXPECT_FALSE(CNorvLogger::SetConfig("LogLevel", "error"));
  EXPECT_FALSE(CNorvLogger::SetConfig(nullptr, nullptr));
}

}  // namespace

namespace {

// The writer stores a settings record that it cannot send; one queued by a
// change was saved already, and storing it again after a later change was
// saved would take that change back (the next change then builds on it).
TEST_F(HostNameTest, WriterDoesNotTakeBackALaterSavedChange) {
  // With 300 rounds of two changes, the writer handles earlier records while later changes are
  // being saved. The last round sets port 1300 and 301 days, and those values must be in the file
  // at the end.
  const int kChanges = 300;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_TRUE(CNorvLogger::SetConfig("ServerPort", std::to_string(1000 + i).c_str()));
    ASSERT_TRUE(CNorvLogger::SetConfig("RollingDays", std::to_string(1 + i).c_str()));
  }
  // Waits for the writer to work through the remaining records, any of which could still have
  // overwritten the file.
  CNorvLogger::FreeInstance();
  const std::string saved = ReadFile(kDefaultConfig);
  // The closing "<" makes the match exact, so a longer number that starts with the same digits
  // does not pass.
  EXPECT_NE(saved.find("<LogServerPort>" + std::to_string(1000 + kChanges) + "<"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<RollingDays>" + std::to_string(1 + kChanges) + "<"),
            std::string::npos)
      << saved;
}

}  // namespace
