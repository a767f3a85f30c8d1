// The writer's settings of every host name: loaded from the settings files
// at start, looked up with the "Default" fallback, read again from a host's
// file, and settings records saved to their files.
#pragma once

#include <vector>

#include "norvlogger/log_settings.h"
#include "norvlogger/monitored_section.h"

class CLogServerLink;

// Owns the entries with the table lock and the settings file lock. Lookups
// may run on any thread; only one thread (the writer's) loads or reloads.
// Entries are released only under the entry use lock as well, which holders
// of an entry on other threads keep; monitors are started through `link`.
class CLogSettingsTable {
 public:
  // `entryUseLock` is taken before the table lock; `link` outlives the
  // table.
  CLogSettingsTable(CMonitoredSection& entryUseLock, CLogServerLink& link);
  // Releases every entry.
  ~CLogSettingsTable();
  CLogSettingsTable(const CLogSettingsTable&) = delete;
  CLogSettingsTable& operator=(const CLogSettingsTable&) = delete;

  // Replaces the entries by one for every settings file of "LogConfigs/"
  // that loads (a "Default" entry that a lookup made stays while no file
  // gives one), and starts a monitor for each one that uses a server.
  void LoadAllLogConfiguration();
  // The entry of `name` (null: "Default"), else the "Default" entry, made
  // with the defaults and given a monitor when missing. Null only when
  // memory ran out. Owned by the table; good until the next reload.
  CLogSettings* GetLogConfig(const char* name);
  // Reads the settings file of `name` again: every entry of the host is
  // replaced by what it holds (it joins the table when none matched); with
  // `replaceMonitor`, settings that use a server get a fresh monitor.
  void UpdateConfig(const char* name, bool replaceMonitor);
  // Saves `settings` to the settings file of its host: 0, or -1 when the
  // host name is missing or not plain or the save failed.
  int WriteConfigToFile(CLogSettings* settings);

  // A copy of the entries in order, for inspection.
  std::vector<CLogSettings*> Entries();

 private:
  CMonitoredSection& entryUseLock_;
  CLogServerLink& link_;
  std::vector<CLogSettings*> entries_;
  // The "Default" entry that a lookup made with the defaults, while no file
  // replaced it; under the table lock.
  CLogSettings* made_ = nullptr;
  CMonitoredSection tableLock_;
  CMonitoredSection settingsFileLock_;
};
