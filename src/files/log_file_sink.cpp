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
// The batch buffer goes to the file once it holds this much. The file
// system's cost per byte falls with the size of a write up to about this.
const size_t kFlushBytes = 512u * 1024u;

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
    : hostType_(hostType),
      cleaned_(false),
      pendingRollingDays_(0),
      pathKnown_(false),
      pathHostSet_(false) {}

std::string CLogFileSink::SetSlash(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool CLogFileSink::PathIsCurrent(const char* dir, const char* host,
                                 const char* time) const {
  if (!pathKnown_ || std::strcmp(pathDir_.c_str(), dir) != 0) return false;
  if (host == nullptr ? pathHostSet_
                      : !pathHostSet_ ||
                            std::strcmp(pathHost_.c_str(), host) != 0) {
    return false;
  }
  // The kept date holds no blank: the same first bytes, then a blank or
  // the end, are the same date part.
  const size_t length = pathDate_.size();
  return time != nullptr &&
         std::strncmp(time, pathDate_.data(), length) == 0 &&
         (time[length] == ' ' || time[length] == '\0');
}

void CLogFileSink::MakeLogFilePath(const CLogObjectMessage* record,
                                   const CLogSettings* settings) {
  const char* dir = settings->LogDir();
  if (dir == nullptr) dir = "";
  // A host name that is not one plain component would lead the path out of
  // the log directory; such records go where records without one go.
  const char* host = hostType_ == LOGHOST_LOCAL ? record->HostName() : nullptr;
  const char* time = record->LogTime();
  // The records of a batch nearly always share their path.
  if (PathIsCurrent(dir, host, time)) return;
  pathKnown_ = false;

  path_.clear();
  if (*dir == '\0') {
    path_ += norvnames::kDefaultLogDir;
  } else {
    path_ += dir;
    if (std::strchr(dir, '\\') != nullptr) path_ = SetSlash(path_);
    if (path_.back() != '/') path_.push_back('/');
  }

  if (host != nullptr && norvnames::IsPlainPathComponent(host)) {
    path_ += host;
    path_.push_back('/');
  }

  size_t dateLength = 0;
  if (time != nullptr) {
    const char* blank = std::strchr(time, ' ');
    dateLength = blank != nullptr ? static_cast<size_t>(blank - time)
                                  : std::strlen(time);
  }
  if (time != nullptr && norvnames::IsPlainPathComponent(time, dateLength)) {
    path_.append(time, dateLength);
    path_ += norvnames::kLogSuffix;
    // Today's date is not kept: it changes without the record.
    pathDir_.assign(dir);
    pathHostSet_ = host != nullptr;
    pathHost_.assign(host != nullptr ? host : "");
    pathDate_.assign(time, dateLength);
    pathKnown_ = true;
  } else {
    AppendToday(path_);
    path_ += norvnames::kLogSuffix;
  }
}

bool CLogFileSink::Kept(const CLogObjectMessage* record,
                        const CLogSettings* settings) {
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
    if (!found) return false;
  }
  return static_cast<int>(record->LogLevel()) >=
         static_cast<int>(settings->LogLevel());
}

int CLogFileSink::Append(const CLogObjectMessage* record,
                         const CLogSettings* settings, bool buffered) {
  if (record == nullptr || settings == nullptr) return -1;
  try {
    CMonitoredSectionLock lock(lock_);
    MakeLogFilePath(record, settings);
    COsLog* log = COsLog::GetInstance();

    if (!pending_.empty() && pendingPath_ != path_) {
      // Another file: the line is made aside, and the lines waiting for
      // the old file go out before it.
      line_.clear();
      if (line_.capacity() > kLineKeep) line_.shrink_to_fit();
      AppendLine(record, line_);
      log->WriteLogToPort(line_);
      if (!Kept(record, settings)) return 0;
      Flush();
      pending_ += line_;
    } else {
      // The line is made where it waits, and taken back when kept out.
      const size_t start = pending_.size();
      try {
        AppendLine(record, pending_);
      } catch (...) {
        pending_.resize(start);
        throw;
      }
      // A line holds no NUL: its text ends where the buffer does.
      log->WriteLogToPort(pending_.c_str() + start);
      if (!Kept(record, settings)) {
        pending_.resize(start);
        return 0;
      }
    }
    if (ends_.empty()) {
      pendingPath_ = path_;
      pendingRollingDays_ = settings->RollingDays();
    }
    ends_.push_back(LineEnd{pending_.size(), LimitOf(settings)});
    // The first line goes out at once: the clean-up follows it.
    if (!buffered || !cleaned_ || pending_.size() >= kFlushBytes) {
      return Flush();
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

void CLogFileSink::AppendLine(const CLogObjectMessage* record,
                              std::string& out) {
  // A level or catalog without a text makes the line a single blank; it
  // ends as every line does, so the next line starts on a line of its own.
  if (!record->AppendLogData(out)) out.append(" \n", 2);
}

int CLogFileSink::Flush() {
  int result = 0;
  try {
    CMonitoredSectionLock lock(lock_);
    if (pending_.empty()) return 0;
    try {
      result = WritePending();
    } catch (...) {
      result = -1;
    }
    pending_.clear();
    ends_.clear();
    if (pending_.capacity() > 4 * kFlushBytes) pending_.shrink_to_fit();
  } catch (...) {
    result = -1;
  }
  return result;
}

int CLogFileSink::WritePending() {
  COsLog* log = COsLog::GetInstance();
  size_t done = 0;
  size_t next = 0;
  while (next < ends_.size()) {
    // Other processes append, measure and roll this file only under its
    // lock, so the size read here is the one the lines are added to.
    long long size = log->LockFile(pendingPath_, true);
    if (size < 0) return -1;
    bool ok = true;
    // A line cut short (a crash, a kill, a full disk) is ended first.
    const int last = log->LastByte();
    if (last >= 0 && last != '\n') {
      ok = log->AppendLocked("\n", 1);
      ++size;
    }
    size_t stop = next;
    while (stop < ends_.size() &&
           size + static_cast<long long>(ends_[stop].end - done) <=
               ends_[stop].limit) {
      ++stop;
    }
    const bool roll = stop < ends_.size();
    const size_t upTo = roll ? ends_[stop].end : pending_.size();
    ok = ok && log->AppendLocked(pending_.data() + done, upTo - done);
    if (ok && roll) Roll(pendingPath_);
    log->UnlockFile();
    if (!ok) return -1;
    CleanUpOnce(pendingPath_, pendingRollingDays_);
    done = upTo;
    next = roll ? stop + 1 : ends_.size();
  }
  return 0;
}

int CLogFileSink::UpdateLogFile(const std::string& path,
                                const CLogSettings* settings) {
  try {
    if (settings == nullptr) return 0;
    CMonitoredSectionLock lock(lock_);
    if (path == pendingPath_) Flush();
    COsLog* log = COsLog::GetInstance();
    const long long size = log->LockFile(path, false);
    if (size >= 0) {
      if (size > LimitOf(settings)) Roll(path);
      log->UnlockFile();
    }
    CleanUpOnce(path, settings->RollingDays());
  } catch (...) {
  }
  return 0;
}

void CLogFileSink::CleanUpOnce(const std::string& path, int rollingDays) {
  if (cleaned_) return;
  // Set first: a failing clean-up is not retried.
  cleaned_ = true;
  const size_t slash = path.rfind('/');
  DeleteOldLogFiles(path.substr(0, slash == std::string::npos ? 0 : slash + 1),
                    rollingDays);
}

void CLogFileSink::Roll(const std::string& path) {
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
  COsLog* log = COsLog::GetInstance();
  for (int k = count; k >= 1; --k) {
    const std::string from = k == 1 ? path : PartName(stem, k - 1);
    // A gap in the numbering (a part deleted or a rename that failed) must
    // not make one part overwrite another: the rename never replaces.
    log->RenameLocked(from.c_str(), PartName(stem, k).c_str());
  }
}

bool CLogFileSink::IsLogFileName(const char* name, size_t length) {
  // "YYYY-MM-DD": a year of four digits or more (the stamp's own width).
  size_t i = 0;
  auto digits = [&](size_t least, size_t most) {
    size_t n = 0;
    while (i < length && n < most && name[i] >= '0' && name[i] <= '9') {
      ++i;
      ++n;
    }
    return n >= least;
  };
  auto dash = [&] { return i < length && name[i++] == '-'; };
  if (!digits(4, 5) || !dash() || !digits(2, 2) || !dash() || !digits(2, 2)) {
    return false;
  }
  if (i < length && name[i] == '-') {
    ++i;
    if (!digits(1, 10)) return false;
  }
  return length - i == kLogSuffixLength &&
         std::memcmp(name + i, norvnames::kLogSuffix, kLogSuffixLength) == 0;
}

void CLogFileSink::DeleteOldLogFiles(const std::string& directory,
                                     int rollingDays) {
  COsSystemTime* now = COsSystemTime::CreateInstance();
  if (now == nullptr) return;
  OsDirectoryHandle* handle = nullptr;
  try {
    const _STSystemTime cutoff =
        now->AddSeconds(-static_cast<long long>(rollingDays) * kSecondsPerDay);
    _S_FileData entry;
    handle = COsDirectory::FindFirstFileA(directory.c_str(), entry);
    for (bool more = handle != nullptr; more;
         more = COsDirectory::FindNextFileA(handle, entry)) {
      if (entry.isDirectory) continue;
      const size_t slash = entry.path.rfind('/');
      const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
      // Only the library's own names: another program's ".log" stays.
      if (!IsLogFileName(entry.path.c_str() + nameStart,
                         entry.path.size() - nameStart)) {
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
