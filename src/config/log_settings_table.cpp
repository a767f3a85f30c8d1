#include "config/log_settings_table.h"

#include <string>

#include "norvlogger/log_configuration.h"
#include "norvlogger/monitored_section_lock.h"
#include "os/os_directory.h"
#include "os/os_string.h"
#include "records/log_names.h"
#include "server/log_server_link.h"

namespace {

const size_t kConfigSuffixLength = sizeof(norvnames::kConfigSuffix) - 1;

bool IsConfigFile(const std::string& path) {
  return path.size() >= kConfigSuffixLength &&
         path.compare(path.size() - kConfigSuffixLength, kConfigSuffixLength,
                      norvnames::kConfigSuffix) == 0;
}

bool SameHost(const CLogSettings* settings, const char* key) {
  const char* host = settings->HostName();
  return host != nullptr && COsString::Compare(host, key, true) == 0;
}

// Holds `section`, when there is one, for its lifetime.
class SectionIf {
 public:
  explicit SectionIf(CMonitoredSection* section) : section_(section) {
    if (section_ != nullptr) section_->Enter();
  }
  ~SectionIf() {
    if (section_ != nullptr) section_->Leave();
  }
  SectionIf(const SectionIf&) = delete;
  SectionIf& operator=(const SectionIf&) = delete;

 private:
  CMonitoredSection* section_;
};

// Loads `path` into `settings` under the settings store's lock.
bool LoadLocked(CLogSettings* settings, const char* path) {
  CMonitoredSectionLock lock(CLogConfiguration::s_ConfigMonitorSection);
  return settings->LoadConfig(path);
}

}  // namespace

CLogSettingsTable::CLogSettingsTable(CMonitoredSection& entryUseLock,
                                     CLogServerLink& link)
    : entryUseLock_(entryUseLock), link_(link) {}

CLogSettingsTable::~CLogSettingsTable() {
  for (CLogSettings* settings : entries_) delete settings;
  entries_.clear();
}

void CLogSettingsTable::LoadAllLogConfiguration() {
  std::vector<CLogSettings*> loaded;
  _S_FileData entry;
  OsDirectoryHandle* handle =
      COsDirectory::FindFirstFileA(norvnames::kConfigDir, entry);
  for (bool more = handle != nullptr; more;
       more = COsDirectory::FindNextFileA(handle, entry)) {
    if (entry.isDirectory || !IsConfigFile(entry.path)) continue;
    CLogSettings* settings = nullptr;
    try {
      settings = new CLogSettings();
      if (!LoadLocked(settings, entry.path.c_str())) {
        delete settings;
        continue;
      }
      loaded.push_back(settings);
    } catch (...) {
      delete settings;
    }
  }
  COsDirectory::FindClose(handle);

  // A writer started again reads its files afresh: the entries that files
  // gave before, which may have changed or gone since, are replaced, not
  // kept ahead of the new ones. Only a "Default" entry made by a lookup
  // stays, unless a file now gives one.
  bool givesDefault = false;
  for (CLogSettings* settings : loaded) {
    givesDefault =
        givesDefault || SameHost(settings, norvnames::kDefaultHostName);
  }
  loaded.reserve(loaded.size() + 1);
  std::vector<CLogSettings*> old;
  // The entry use lock first: a host thread inside an append may hold an
  // entry that is about to be released. A first load releases nothing and
  // takes only the table lock, as the logger's first start runs under
  // s_WriteLogMonitorSection, which must not come before the entry use lock.
  for (bool releasing = false;;) {
    SectionIf useLock(releasing ? &entryUseLock_ : nullptr);
    CMonitoredSectionLock lock(tableLock_);
    if (!releasing && (entries_.size() > (made_ != nullptr ? 1u : 0u) ||
                       (made_ != nullptr && givesDefault))) {
      releasing = true;
      continue;
    }
    old.swap(entries_);
    entries_.swap(loaded);
    if (made_ != nullptr) {
      for (CLogSettings*& settings : old) {
        if (settings == made_ && !givesDefault) settings = nullptr;
      }
      if (givesDefault) {
        made_ = nullptr;
      } else {
        entries_.push_back(made_);
      }
    }
    break;
  }
  for (CLogSettings* settings : old) delete settings;
  // Only one thread loads, so the entries stay alive after the lock.
  for (CLogSettings* settings : Entries()) {
    if (settings->ServerUsed()) link_.SetServerThread(settings);
  }
}

CLogSettings* CLogSettingsTable::GetLogConfig(const char* name) {
  try {
    CMonitoredSectionLock lock(tableLock_);
    const char* key = name != nullptr ? name : norvnames::kDefaultHostName;
    for (CLogSettings* settings : entries_) {
      if (SameHost(settings, key)) return settings;
    }
    for (CLogSettings* settings : entries_) {
      if (SameHost(settings, norvnames::kDefaultHostName)) return settings;
    }
    CLogSettings* settings = new CLogSettings();
    try {
      settings->HostName(norvnames::kDefaultHostName);
      entries_.push_back(settings);
      made_ = settings;
    } catch (...) {
      delete settings;
      throw;
    }
    link_.SetServerThread(settings);
    return settings;
  } catch (...) {
    // Only when memory ran out.
    return nullptr;
  }
}

void CLogSettingsTable::UpdateConfig(const char* name, bool replaceMonitor) {
  std::string path;
  if (!CLogSettings::ConfigFilePath(name, path)) return;
  CLogSettings* fresh = new CLogSettings();
  try {
    if (!LoadLocked(fresh, path.c_str())) {
      delete fresh;
      return;
    }
  } catch (...) {
    delete fresh;
    throw;
  }

  const char* key = name != nullptr ? name : norvnames::kDefaultHostName;
  {
    // The entry use lock first: a host thread inside an append may hold an
    // entry that is about to be released.
    CMonitoredSectionLock useLock(entryUseLock_);
    CMonitoredSectionLock lock(tableLock_);
    bool placed = false;
    for (CLogSettings*& entry : entries_) {
      if (!SameHost(entry, key)) continue;
      // Every duplicate gets a copy of its own, so no record is held twice.
      CLogSettings* replacement = placed ? new CLogSettings(*fresh) : fresh;
      if (entry == made_) made_ = nullptr;
      delete entry;
      entry = replacement;
      placed = true;
    }
    if (!placed) {
      // The table owns the fresh settings even when no entry matched.
      try {
        entries_.push_back(fresh);
      } catch (...) {
        delete fresh;
        throw;
      }
    }
  }
  // Only one thread reloads, so `fresh` stays alive after the lock. A host
  // whose server came into use without a monitor gets one in any case: the
  // reload before its settings record may have read an older file.
  if (fresh->ServerUsed() &&
      (replaceMonitor || link_.GetServerThread(key) == nullptr)) {
    link_.SetServerThread(fresh);
  }
}

int CLogSettingsTable::WriteConfigToFile(CLogSettings* settings) {
  try {
    CMonitoredSectionLock lock(settingsFileLock_);
    if (settings == nullptr || settings->HostName() == nullptr) return -1;
    std::string path;
    if (!CLogSettings::ConfigFilePath(settings->HostName(), path)) return -1;
    return CLogConfiguration::SaveConfig(settings, path.c_str()) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

std::vector<CLogSettings*> CLogSettingsTable::Entries() {
  CMonitoredSectionLock lock(tableLock_);
  return entries_;
}
