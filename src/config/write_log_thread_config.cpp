#include <string>

#include "norvlogger/log_configuration.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/write_log_thread.h"
#include "os/os_directory.h"
#include "os/os_string.h"

namespace {

const char kConfigDir[] = "LogConfigs/";
const char kConfigSuffix[] = ".config";
const size_t kConfigSuffixLength = 7;
const char kDefaultHost[] = "Default";

bool IsConfigFile(const std::string& path) {
  return path.size() >= kConfigSuffixLength &&
         path.compare(path.size() - kConfigSuffixLength, kConfigSuffixLength,
                      kConfigSuffix) == 0;
}

bool SameHost(const CLogSettings* settings, const char* key) {
  const char* host = settings->HostName();
  return host != nullptr && COsString::Compare(host, key, true) == 0;
}

// Loads `path` into `settings` under the settings store's lock.
bool LoadLocked(CLogSettings* settings, const char* path) {
  CMonitoredSectionLock lock(CLogConfiguration::s_ConfigMonitorSection);
  return settings->LoadConfig(path);
}

}  // namespace

void CWriteLogThread::LoadAllLogConfiguration() {
  _S_FileData entry;
  OsDirectoryHandle* handle = COsDirectory::FindFirstFileA(kConfigDir, entry);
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
      {
        // Start may run again on a writer whose thread reads the table.
        CMonitoredSectionLock lock(settingsTableLock_);
        settingsTable_->push_back(settings);
      }
    } catch (...) {
      delete settings;
      continue;
    }
    if (settings->ServerUsed()) SetServerThread(settings);
  }
  COsDirectory::FindClose(handle);
}

CLogSettings* CWriteLogThread::GetLogConfig(const char* name) {
  try {
    CMonitoredSectionLock lock(settingsTableLock_);
    const char* key = name != nullptr ? name : kDefaultHost;
    for (CLogSettings* settings : *settingsTable_) {
      if (SameHost(settings, key)) return settings;
    }
    for (CLogSettings* settings : *settingsTable_) {
      if (SameHost(settings, kDefaultHost)) return settings;
    }
    CLogSettings* settings = new CLogSettings();
    try {
      settings->HostName(kDefaultHost);
      settingsTable_->push_back(settings);
    } catch (...) {
      delete settings;
      throw;
    }
    SetServerThread(settings);
    return settings;
  } catch (...) {
    // Only when memory ran out.
    return nullptr;
  }
}

void CWriteLogThread::UpdateConfig(const char* name, bool replaceMonitor) {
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

  const char* key = name != nullptr ? name : kDefaultHost;
  {
    // The log file lock first: a host thread inside WriteLogToFile may hold
    // an entry that is about to be released.
    CMonitoredSectionLock fileLock(logFileLock_);
    CMonitoredSectionLock lock(settingsTableLock_);
    bool placed = false;
    for (CLogSettings*& entry : *settingsTable_) {
      if (!SameHost(entry, key)) continue;
      // Every duplicate gets a copy of its own, so no record is held twice.
      CLogSettings* replacement = placed ? new CLogSettings(*fresh) : fresh;
      delete entry;
      entry = replacement;
      placed = true;
    }
    if (!placed) {
      // The table owns the fresh settings even when no entry matched.
      try {
        settingsTable_->push_back(fresh);
      } catch (...) {
        delete fresh;
        throw;
      }
    }
  }
  // Only this thread changes the table while the writer runs, so `fresh`
  // stays alive after the lock.
  if (replaceMonitor && fresh->ServerUsed()) SetServerThread(fresh);
}

int CWriteLogThread::WriteConfigToFile(CLogSettings* settings) {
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
