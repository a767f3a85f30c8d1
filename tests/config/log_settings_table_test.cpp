// The writer's settings table: loading at start, lookup, reload, saving;
// on the table itself, and through a running writer.
#include "config/log_settings_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "norvlogger/log_configuration.h"
#include "norvlogger/write_log_thread.h"
#include "server/log_server_link.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

// A table without a writer, with the lock and link a writer gives it.
class Table {
 public:
  Table() : table_(entryUseLock_, link_) {}
  CLogSettingsTable* operator->() { return &table_; }
  std::vector<CLogSettings*> Entries() { return table_.Entries(); }

 private:
  CMonitoredSection entryUseLock_;
  CLogServerLink link_;
  CLogSettingsTable table_;
};

std::vector<CLogSettings*> EntriesOf(CWriteLogThread& writer) {
  return CWriteLogThreadTestPeer::Settings(writer).Entries();
}

// Writes a settings file whose "HostName" element names `host`.
void SaveSettings(const std::string& file, const char* host,
                  ELogLevel level = INFO) {
  CLogSettings settings;
  settings.HostName(host);
  settings.LogLevel(level);
  ASSERT_TRUE(CLogConfiguration::SaveConfig(&settings, file.c_str()));
}

std::string HostOf(const CLogSettings* settings) {
  return settings->HostName() != nullptr ? settings->HostName() : "(null)";
}

class LogSettingsTableTest : public norvtest::TempDirTest {};

TEST_F(LogSettingsTableTest, StartLoadsOnlyFilesEndingInDotConfig) {
  SaveSettings("LogConfigs/Default.config", "Default");
  SaveSettings("LogConfigs/Line7.config", "Line7", ERROR);
  SaveSettings("LogConfigs/Upper.CONFIG", "Upper");
  norvtest::WriteFile("LogConfigs/notes.txt", "not settings");
  std::filesystem::create_directories("LogConfigs/x.config");

  Table table;
  table->LoadAllLogConfiguration();
  ASSERT_EQ(table.Entries().size(), 2u);
  EXPECT_EQ(HostOf(table->GetLogConfig("Line7")), "Line7");
  EXPECT_EQ(table->GetLogConfig("Line7")->LogLevel(), ERROR);
  EXPECT_EQ(HostOf(table->GetLogConfig("Upper")), "Default");
  EXPECT_EQ(table.Entries().size(), 2u);
}

TEST_F(LogSettingsTableTest, ASecondStartOnARunningWriterLoadsNothing) {
  SaveSettings("LogConfigs/Line7.config", "Line7");
  CWriteLogThread writer("config", LOGHOST_CLIENT);
  writer.Start();
  writer.Start();
  EXPECT_EQ(EntriesOf(writer).size(), 1u);
  writer.Stop();
}

// A writer started again after Stop reads the files as they are then: a
// changed level applies, a removed file's entry is gone, and the table holds
// no entry of the last run.
TEST_F(LogSettingsTableTest, StartAfterStopReadsTheFilesAgain) {
  SaveSettings("LogConfigs/Line7.config", "Line7", INFO);
  SaveSettings("LogConfigs/Gone.config", "Gone", ERROR);
  CWriteLogThread writer("config", LOGHOST_CLIENT);
  writer.Start();
  ASSERT_EQ(writer.GetLogConfig("Line7")->LogLevel(), INFO);
  writer.Stop();

  SaveSettings("LogConfigs/Line7.config", "Line7", FATAL);
  std::filesystem::remove("LogConfigs/Gone.config");
  writer.Start();
  EXPECT_EQ(writer.GetLogConfig("Line7")->LogLevel(), FATAL);
  EXPECT_EQ(HostOf(writer.GetLogConfig("Gone")), "Default");
  std::vector<std::string> hosts;
  for (const CLogSettings* entry : EntriesOf(writer)) hosts.push_back(HostOf(entry));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"Default", "Line7"}));
  writer.Stop();
}

TEST_F(LogSettingsTableTest, AnEntryBelongsToTheHostNameInsideItsFile) {
  SaveSettings("LogConfigs/A.config", "B", WARNING);
  Table table;
  table->LoadAllLogConfiguration();
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(HostOf(table->GetLogConfig("b")), "B");
  EXPECT_EQ(table->GetLogConfig("B")->LogLevel(), WARNING);
  // No entry for A and no "Default" file: the "Default" entry is made.
  EXPECT_EQ(HostOf(table->GetLogConfig("A")), "Default");
  EXPECT_EQ(table.Entries().size(), 2u);
}

TEST_F(LogSettingsTableTest, LookupFallsBackToOneDefaultEntry) {
  Table table;
  CLogSettings* made = table->GetLogConfig(nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(HostOf(made), "Default");
  EXPECT_EQ(made->LogLevel(), INFO);
  EXPECT_EQ(made->MaxLogFileSize(), 100);
  EXPECT_EQ(made->RollingDays(), 10);
  EXPECT_FALSE(made->ServerUsed());
  for (const char* name : {"unknown", "default", "DEFAULT", "Default"}) {
    EXPECT_EQ(table->GetLogConfig(name), made) << name;
  }
  EXPECT_EQ(table->GetLogConfig(nullptr), made);
  EXPECT_EQ(table.Entries().size(), 1u);
}

TEST_F(LogSettingsTableTest, WriteConfigToFileNeedsAPlainHostName) {
  Table table;
  CLogSettings settings;
  EXPECT_EQ(table->WriteConfigToFile(&settings), -1);
  settings.HostName("a/b");
  EXPECT_EQ(table->WriteConfigToFile(&settings), -1);
  EXPECT_EQ(table->WriteConfigToFile(nullptr), -1);
  EXPECT_FALSE(norvtest::FileExists("LogConfigs"));
  EXPECT_FALSE(norvtest::FileExists("a"));

  settings.HostName("Line7");
  settings.RollingDays(3);
  ASSERT_EQ(table->WriteConfigToFile(&settings), 0);
  CLogSettings loaded;
  ASSERT_TRUE(
      CLogConfiguration::LoadConfig("LogConfigs/Line7.config", &loaded));
  EXPECT_EQ(loaded.RollingDays(), 3);
  EXPECT_EQ(loaded.LogObjType(), LOGCONFIG);
  EXPECT_EQ(std::string(loaded.HostName()), "Line7");
}

TEST_F(LogSettingsTableTest, ReloadReplacesEveryEntryOfTheHostWithItsOwn) {
  SaveSettings("LogConfigs/Dup1.config", "Dup", INFO);
  SaveSettings("LogConfigs/Dup2.config", "Dup", INFO);
  Table table;
  table->LoadAllLogConfiguration();
  ASSERT_EQ(table.Entries().size(), 2u);

  SaveSettings("LogConfigs/Dup.config", "Dup", FATAL);
  table->UpdateConfig("Dup", true);
  ASSERT_EQ(table.Entries().size(), 2u);
  EXPECT_NE(table.Entries()[0], table.Entries()[1]);
  for (const CLogSettings* entry : table.Entries()) {
    EXPECT_EQ(entry->LogLevel(), FATAL);
  }

  // A host without an entry: the fresh settings join the table.
  SaveSettings("LogConfigs/New.config", "New", ERROR);
  table->UpdateConfig("New", true);
  ASSERT_EQ(table.Entries().size(), 3u);
  EXPECT_EQ(table->GetLogConfig("New")->LogLevel(), ERROR);

  // A name without a settings file path changes nothing.
  table->UpdateConfig("a/b", true);
  EXPECT_EQ(table.Entries().size(), 3u);
}

TEST_F(LogSettingsTableTest, ASettingsRecordLeavesTableAndFileAgreeing) {
  SaveSettings("LogConfigs/Line7.config", "Line7", ERROR);
  CWriteLogThread writer("config", LOGHOST_CLIENT);
  writer.Start();
  ASSERT_EQ(writer.GetLogConfig("Line7")->LogLevel(), ERROR);

  // The file changes behind the writer; the queued record says FATAL and is
  // stored over it. Messages queued after the record follow the record.
  SaveSettings("LogConfigs/Line7.config", "Line7", DEBUG);
  CLogSettings* record = new CLogSettings();
  record->HostName("Line7");
  record->LogLevel(FATAL);
  writer.PushToLogList(record);
  for (ELogLevel level : {DEBUG, FATAL}) {
    CLogObjectMessage* message = new CLogObjectMessage();
    message->HostName("Line7");
    message->LogLevel(level);
    message->LogMesssage(level == DEBUG ? "kept out" : "written");
    message->LogTime("2024-03-05 09:07:09,042");
    writer.PushToLogList(message);
  }
  writer.Stop();

  EXPECT_EQ(writer.GetLogConfig("Line7")->LogLevel(), FATAL);
  std::string lines = norvtest::ReadFile("Log/2024-03-05.log");
  EXPECT_EQ(lines.find("kept out"), std::string::npos);
  EXPECT_NE(lines.find("written"), std::string::npos);
  CLogSettings loaded;
  ASSERT_TRUE(
      CLogConfiguration::LoadConfig("LogConfigs/Line7.config", &loaded));
  EXPECT_EQ(loaded.LogLevel(), FATAL);
}

}  // namespace

namespace {

// Two changes made in quick succession: the file already holds the second
// when the writer takes the first. After both, table and file must hold the
// second, not the first that the writer rewrote in between.
TEST_F(LogSettingsTableTest, ChangesInQuickSuccessionEndInTheLatest) {
  CLogSettings first;
  first.HostName("Default");
  first.LogLevel(WARNING);
  CLogSettings second(first);
  char pump[] = "pump";
  CLogSettings::FilterList filters{pump};
  second.Filters(&filters);
  ASSERT_TRUE(
      CLogConfiguration::SaveConfig(&second, "LogConfigs/Default.config"));

  CWriteLogThread writer("config", LOGHOST_CLIENT);
  writer.Start();
  writer.PushToLogList(new CLogSettings(first));
  writer.PushToLogList(new CLogSettings(second));
  writer.Stop();

  CLogSettings* entry = writer.GetLogConfig("Default");
  ASSERT_EQ(entry->Filters()->size(), 1u);
  EXPECT_STREQ((*entry->Filters())[0], "pump");
  EXPECT_EQ(entry->LogLevel(), WARNING);
  CLogSettings onFile;
  ASSERT_TRUE(
      CLogConfiguration::LoadConfig("LogConfigs/Default.config", &onFile));
  ASSERT_EQ(onFile.Filters()->size(), 1u);
}

}  // namespace
