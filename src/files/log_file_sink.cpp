#include "files/log_file_sink.h"

#include <cstring>

#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/os_log.h"
#include "os/os_converter.h"
#include "os/os_directory.h"
#include "os/os_file.h"
#include "os/os_string.h"
#include "os/os_system_time.h"
#include "records/log_names.h"

namespace {

const size_t kLogSuffixLength = sizeof(norvnames::kLogSuffix) - 1;
const long long kBytesPerMebibyte = 1048576LL;
const long long kSecondsPerDay = 86400LL;
// A line buffer grown past this by one huge message is given back.
const size_t kLineKeep = 1u << 20;
// The batch buffer goes to the file once it holds this much.
const size_t kFlushBytes = 64u * 1024u;

bool EndsWith(const std::string& text, const char* suffix, size_t length) {
  return text.size() >= length &&
         text.compare(text.size() - length, length, suffix) == 0;
}

void AppendTwoDigits(std::string& out, unsigned int value) {
  out.push_back(static_cast<char>('0' + (value / 10) % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void AppendToday(std::string& out) {
  _STSystemTime now = COsSystemTime::GetSystemTime();
  char year[8];
  OsSnprintf(year, sizeof(year), "%04u", static_cast<unsigned int>(now.wYear));
  out += year;
  out.push_back('-');
  AppendTwoDigits(out, now.wMonth);
  out.push_back('-');
  AppendTwoDigits(out, now.wDay);
}

// The part name of a rolled file: stem + "-" + number + ".log".
std::string PartName(const std::string& stem, int number) {
  std::string name = stem;
  name.push_back('-');
  COsConverter::AppendInt32(name, number);
  name += norvnames::kLogSuffix;
  return name;
}

long long LimitOf(const CLogSettings* settings) {
  return static_cast<long long>(settings->MaxLogFileSize()) * kBytesPerMebibyte;
}

}  // namespace

CLogFileSink::CLogFileSink(ELogHostType hostType)
    : hostType_(hostType), cleaned_(false), pendingLimit_(0), knownSize_(-1) {}

std::string CLogFileSink::SetSlash(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

void CLogFileSink::MakeLogFilePath(const CLogObjectMessage* record,
                                   const CLogSettings* settings) {
  path_.clear();
  const char* dir = settings->LogDir();
  if (dir == nullptr || *dir == '\0') {
    path_ += norvnames::kDefaultLogDir;
  } else {
    path_ += dir;
    if (std::strchr(dir, '\\') != nullptr) path_ = SetSlash(path_);
    if (path_.back() != '/') path_.push_back('/');
  }

  // A host name that is not one plain component would lead the path out of
  // the log directory; such records go where records without one go.
  const char* host = record->HostName();
  if (hostType_ == LOGHOST_LOCAL && host != nullptr &&
      norvnames::IsPlainPathComponent(host)) {
    path_ += host;
    path_.push_back('/');
  }

  const char* time = record->LogTime();
  size_t dateLength = 0;
  if (time != nullptr) {
    const char* blank = std::strchr(time, ' ');
    dateLength = blank != nullptr ? static_cast<size_t>(blank - time)
                                  : std::strlen(time);
  }
  if (time != nullptr && norvnames::IsPlainPathComponent(time, dateLength)) {
    path_.append(time, dateLength);
  } else {
    AppendToday(path_);
  }
  path_ += norvnames::kLogSuffix;
}

int CLogFileSink::Append(const CLogObjectMessage* record,
                         const CLogSettings* settings, bool buffered) {
  if (record == nullptr || settings == nullptr) return -1;
  try {
    CMonitoredSectionLock lock(lock_);
    MakeLogFilePath(record, settings);

    line_.clear();
    if (line_.capacity() > kLineKeep) line_.shrink_to_fit();
    // A level or catalog without a text makes the line a single blank; it
    // ends as every line does, so the next line starts on a line of its own.
    if (!record->AppendLogData(line_)) line_.assign(" \n", 2);

    COsLog::GetInstance()->WriteLogToPort(line_);

    const CLogSettings::FilterList* filters = settings->Filters();
    if (filters != nullptr && !filters->empty()) {
      const char* text = record->LogMesssage();
      bool found = false;
      if (text != nullptr) {
        for (const char* filter : *filters) {
          if (filter != nullptr && std::strstr(text, filter) != nullptr) {
            found = true;
            break;
          }
        }
      }
      if (!found) return 0;
    }
    if (static_cast<int>(record->LogLevel()) <
        static_cast<int>(settings->LogLevel())) {
      return 0;
    }

    // The line waits in the buffer only when the file's size is known, so
    // the size after every line, and with it the roll-over point, is the
    // same as with one append per line.
    if (!buffered || !cleaned_ || knownSize_ < 0 || pendingPath_ != path_) {
      Flush();
      return AppendNow(path_, line_, settings);
    }
    const long long limit = LimitOf(settings);
    pending_ += line_;
    pendingLimit_ = limit;
    if (knownSize_ + static_cast<long long>(pending_.size()) > limit ||
        pending_.size() >= kFlushBytes) {
      return Flush();
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int CLogFileSink::Flush() {
  try {
    CMonitoredSectionLock lock(lock_);
    if (pending_.empty()) return 0;
    const int written =
        COsLog::GetInstance()->WriteLogToFile(pendingPath_, pending_);
    pending_.clear();
    if (pending_.capacity() > 4 * kFlushBytes) pending_.shrink_to_fit();
    if (written < 0) {
      knownSize_ = -1;
      return -1;
    }
    const long long size = COsFile::GetFileSize(pendingPath_.c_str());
    knownSize_ = RollIfOver(pendingPath_, size, pendingLimit_) ? -1 : size;
    return 0;
  } catch (...) {
    pending_.clear();
    knownSize_ = -1;
    return -1;
  }
}

int CLogFileSink::AppendNow(const std::string& path, const std::string& data,
                            const CLogSettings* settings) {
  if (COsLog::GetInstance()->WriteLogToFile(path, data) < 0) {
    knownSize_ = -1;
    return -1;
  }
  const long long size = COsFile::GetFileSize(path.c_str());
  const bool cleaning = !cleaned_;
  const bool rolled = CheckLogFile(path, settings, size);
  pendingPath_ = path;
  // The clean-up may have deleted the file itself.
  knownSize_ = rolled || cleaning ? -1 : size;
  return 0;
}

int CLogFileSink::UpdateLogFile(const std::string& path,
                                const CLogSettings* settings) {
  try {
    if (settings == nullptr) return 0;
    CMonitoredSectionLock lock(lock_);
    if (path == pendingPath_) Flush();
    CheckLogFile(path, settings, COsFile::GetFileSize(path.c_str()));
    if (path == pendingPath_) knownSize_ = -1;
  } catch (...) {
  }
  return 0;
}

bool CLogFileSink::CheckLogFile(const std::string& path,
                                const CLogSettings* settings, long long size) {
  const bool rolled = RollIfOver(path, size, LimitOf(settings));
  if (!cleaned_) {
    // Set first: a failing clean-up is not retried.
    cleaned_ = true;
    const size_t slash = path.rfind('/');
    DeleteOldLogFiles(
        path.substr(0, slash == std::string::npos ? 0 : slash + 1), settings);
  }
  return rolled;
}

bool CLogFileSink::RollIfOver(const std::string& path, long long size,
                              long long limit) {
  if (size <= limit) return false;
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string directory = path.substr(0, nameStart);
  const size_t dot = path.find('.', nameStart);
  const std::string base =
      path.substr(nameStart, dot == std::string::npos ? std::string::npos
                                                      : dot - nameStart);
  const std::string stem =
      EndsWith(path, norvnames::kLogSuffix, kLogSuffixLength)
          ? path.substr(0, path.size() - kLogSuffixLength)
          : path;
  const int count =
      COsDirectory::GetFileNumHaveSamePrefix(directory.c_str(), base.c_str());
  for (int k = count; k >= 1; --k) {
    const std::string from = k == 1 ? path : PartName(stem, k - 1);
    const std::string to = PartName(stem, k);
    // A gap in the numbering (a part deleted or a rename that failed) must
    // not make one part overwrite another.
    if (COsFile::Exists(to.c_str())) continue;
    COsFile::Rename(from.c_str(), to.c_str());
  }
  return true;
}

void CLogFileSink::DeleteOldLogFiles(const std::string& directory,
                                     const CLogSettings* settings) {
  COsSystemTime* now = COsSystemTime::CreateInstance();
  if (now == nullptr) return;
  OsDirectoryHandle* handle = nullptr;
  try {
    const _STSystemTime cutoff = now->AddSeconds(
        -static_cast<long long>(settings->RollingDays()) * kSecondsPerDay);
    _S_FileData entry;
    handle = COsDirectory::FindFirstFileA(directory.c_str(), entry);
    for (bool more = handle != nullptr; more;
         more = COsDirectory::FindNextFileA(handle, entry)) {
      if (entry.isDirectory) continue;
      const size_t slash = entry.path.rfind('/');
      const size_t nameLength = slash == std::string::npos
                                    ? entry.path.size()
                                    : entry.path.size() - slash - 1;
      if (nameLength < kLogSuffixLength ||
          !EndsWith(entry.path, norvnames::kLogSuffix, kLogSuffixLength)) {
        continue;
      }
      _STSystemTime written = COsFile::GetFileLastWriteTime(entry.path.c_str());
      // A time that cannot be read says nothing about the file's age.
      if (written.wYear == 0) continue;
      // Only the day counts: the file's time of day is cut off.
      written.wHour = 0;
      written.wMinute = 0;
      written.wSecond = 0;
      written.wMilliseconds = 0;
      if (cutoff > written) COsFile::Delete(entry.path.c_str());
    }
  } catch (...) {
  }
  COsDirectory::FindClose(handle);
  COsSystemTime::FreeInstance(now);
}
