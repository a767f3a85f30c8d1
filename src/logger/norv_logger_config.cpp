// Run-time configuration of the logger: one key and one value at a time.
#include <climits>
#include <memory>
#include <string>

#include "config/saved_settings.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/norv_logger.h"
#include "os/os_file.h"
#include "os/os_string.h"
#include "records/log_levels.h"
#include "records/log_names.h"

namespace {

enum class Key {
  kNone,
  kHostName,
  kLogServerIP,
  kServerPort,
  kLogLevel,
  kLogDir,
  kServerUsed,
  kMaxLogFileSize,
  kRollingDays,
  kFilter,
};

struct KeyName {
  const char* name;
  Key key;
};

// Matched without regard to case, in this order; the first match wins.
const KeyName kKeys[] = {
    {"HostName", Key::kHostName},
    {"LogServerIP", Key::kLogServerIP},
    {"ServerPort", Key::kServerPort},
    {"LogLevel", Key::kLogLevel},
    {"LogDir", Key::kLogDir},
    {"ServerUsed", Key::kServerUsed},
    {"MaxLogFileSize", Key::kMaxLogFileSize},
    {"RollingDays", Key::kRollingDays},
    {"Filter", Key::kFilter},
};

Key FindKey(const char* key) {
  if (key == nullptr) return Key::kNone;
  for (const KeyName& entry : kKeys) {
    if (COsString::Compare(key, entry.name, true) == 0) return entry.key;
  }
  return Key::kNone;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Reads a number as atoi does (leading blanks, an optional sign, digits up to
// the first other character), but a value beyond the 32-bit range is clamped
// to it instead of being undefined.
int ReadNumber(const char* text) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= limit) {
      value = limit;
      // Later digits cannot bring it back into range.
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

// Applies a number: 0 (which also stands for no number at all) is refused.
ELogConfigReturnValue ApplyNumber(const char* value, int current,
                                  int& updated) {
  int number = ReadNumber(value);
  if (number == 0) return CONFIG_INVALID;
  if (number == current) return CONFIG_UNCHANGED;
  updated = number;
  return CONFIG_CHANGED;
}

}  // namespace

ELogConfigReturnValue CNorvLogger::SetConfiguration(const char* key,
                                                    const char* value) {
  try {
    CMonitoredSectionLock lock(configLock_);
    CLogSettings* loaded = nullptr;
    try {
      LoadConfig(HostName(), &loaded);
    } catch (...) {
      delete loaded;
      return CONFIG_INVALID;
    }
    std::unique_ptr<CLogSettings> settings(loaded);
    if (!settings) return CONFIG_INVALID;

    Key which = FindKey(key);
    if (which == Key::kNone) return CONFIG_INVALID;
    if (which == Key::kHostName) {
      ReplaceHostName(value != nullptr ? value : norvnames::kDefaultHostName);
      return CONFIG_UNCHANGED;
    }
    if (value == nullptr) return CONFIG_INVALID;

    ELogConfigReturnValue result = CONFIG_INVALID;
    switch (which) {
      case Key::kLogServerIP:
        result = COsString::Compare(value, settings->LogServerIP(), true) != 0
                     ? CONFIG_CHANGED
                     : CONFIG_UNCHANGED;
        if (result == CONFIG_CHANGED) settings->LogServerIP(value);
        break;
      case Key::kLogDir:
        result = COsString::Compare(value, settings->LogDir(), true) != 0
                     ? CONFIG_CHANGED
                     : CONFIG_UNCHANGED;
        if (result == CONFIG_CHANGED) settings->LogDir(value);
        break;
      case Key::kServerPort: {
        int port = settings->LogServerPort();
        result = ApplyNumber(value, port, port);
        settings->LogServerPort(port);
        break;
      }
      case Key::kMaxLogFileSize: {
        int size = settings->MaxLogFileSize();
        result = ApplyNumber(value, size, size);
        settings->MaxLogFileSize(size);
        break;
      }
      case Key::kRollingDays: {
        int days = settings->RollingDays();
        result = ApplyNumber(value, days, days);
        settings->RollingDays(days);
        break;
      }
      case Key::kLogLevel: {
        ELogLevel level = settings->LogLevel();
        if (!SetLogLevelString(value, level)) {
          result = CONFIG_INVALID;
        } else if (level == settings->LogLevel()) {
          result = CONFIG_UNCHANGED;
        } else {
          settings->LogLevel(level);
          result = CONFIG_CHANGED;
        }
        break;
      }
      case Key::kServerUsed: {
        bool used;
        if (COsString::Compare(value, "true", true) == 0) {
          used = true;
        } else if (COsString::Compare(value, "false", true) == 0) {
          used = false;
        } else {
          break;
        }
        result = used != settings->ServerUsed() ? CONFIG_CHANGED
                                                : CONFIG_UNCHANGED;
        settings->ServerUsed(used);
        break;
      }
      case Key::kFilter: {
        CLogSettings::FilterList* filters = settings->Filters();
        result = CONFIG_CHANGED;
        for (char* filter : *filters) {
          if (COsString::Compare(value, filter, true) == 0) {
            result = CONFIG_UNCHANGED;
            break;
          }
        }
        if (result == CONFIG_CHANGED) {
          std::unique_ptr<char[]> copy(COsString::Duplicate(
              value, std::char_traits<char>::length(value)));
          filters->push_back(copy.get());
          copy.release();  // owned by the list now
        }
        break;
      }
      default:
        break;
    }
    if (result != CONFIG_CHANGED) return result;

    // The writer applies a change from the settings file only, so one that
    // cannot be saved (a host name that is missing or not plain has no
    // file) never applies: it is refused and not queued.
    std::string path;
    if (settings->HostName() == nullptr ||
        !CLogSettings::ConfigFilePath(settings->HostName(), path) ||
        !CLogConfiguration::SaveConfig(settings.get(), path.c_str())) {
      return CONFIG_INVALID;
    }
    std::unique_ptr<CLogSettings> copy(new CSavedSettings(*settings));
    // The running flag may clear between a test and the append, so the
    // record changes hands only when the writer says it took it.
    if (writer_ != nullptr && writer_->AppendToLogList(copy.get())) {
      copy.release();  // the writer owns it now
    }
    return result;
  } catch (...) {
    return CONFIG_INVALID;
  }
}

void CNorvLogger::LoadConfig(const char* hostName, CLogSettings** holder) {
  if (holder == nullptr) return;
  CLogSettings* settings = new CLogSettings();
  *holder = settings;
  std::string path;
  if (hostName != nullptr && CLogSettings::ConfigFilePath(hostName, path) &&
      COsFile::Exists(path.c_str())) {
    bool loaded;
    {
      CMonitoredSectionLock lock(CLogConfiguration::s_ConfigMonitorSection);
      loaded = settings->LoadConfig(path.c_str());
    }
    if (loaded) return;
  }
  if (CLogSettings::ConfigFilePath(norvnames::kDefaultHostName, path) &&
      COsFile::Exists(path.c_str())) {
    CMonitoredSectionLock lock(CLogConfiguration::s_ConfigMonitorSection);
    settings->LoadConfig(path.c_str());
  }
  settings->HostName(hostName);
}

bool CNorvLogger::SetLogLevelString(const char* text, ELogLevel& level) {
  // Exact, capital names only, unlike the case-blind reading of files.
  return norvnames::FindLevel(text, level, norvnames::NameCase::kMatch);
}

bool CNorvLogger::GetLogLevelString(ELogLevel level, char** holder) {
  return CLogObject::GetLogLevelString(level, holder);
}

bool CNorvLogger::GetLogCatalogsString(ELogCatalogs catalog, char** holder) {
  return CLogObject::GetLogCatalogsString(catalog, holder);
}
