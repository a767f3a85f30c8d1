#include "norvlogger/norv_logger.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "logger/logger_lifetime.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/monitored_section_lock.h"
#include "norvlogger/norvlogger_c.h"
#include "norvlogger/os_log.h"
#include "norvlogger/os_thread.h"
#include "os/os_converter.h"
#include "os/os_file.h"
#include "os/os_format.h"
#include "os/os_guid.h"
#include "os/os_string.h"
#include "records/log_names.h"

namespace {

const unsigned int kDefaultBufferSize = 1024;

// The settings file of "Default", when missing.
void WriteDefaultSettings() {
  try {
    std::string path;
    if (CLogSettings::ConfigFilePath(norvnames::kDefaultHostName, path) &&
        !COsFile::Exists(path.c_str())) {
      CLogSettings settings;
      settings.HostName(norvnames::kDefaultHostName);
      // A failed save is harmless: the writer makes default settings itself.
      CLogConfiguration::SaveConfig(&settings, path.c_str());
    }
  } catch (...) {
  }
}

// The lock lives in static storage and is never destroyed: a host may exit
// (or unload the library) without FreeInstance while the writer thread and
// other host threads still run, and they must find it usable to the end.
alignas(CMonitoredSection) unsigned char
    g_writeLogSectionStorage[sizeof(CMonitoredSection)];

}  // namespace

std::atomic<CNorvLogger*> CNorvLogger::s_LogClient{nullptr};
CMonitoredSection& CNorvLogger::s_WriteLogMonitorSection =
    *new (g_writeLogSectionStorage) CMonitoredSection();

CNorvLogger* CNorvLogger::GetInstance() {
  // The write path only loads the pointer; the lock is for creation.
  CNorvLogger* logger = s_LogClient.load(std::memory_order_acquire);
  if (logger != nullptr) return logger;
  try {
    CLoggerLifetime::Install();
    CMonitoredSectionLock lock(s_WriteLogMonitorSection);
    logger = s_LogClient.load(std::memory_order_acquire);
    if (logger == nullptr) {
      logger = CLoggerLifetime::Wake();
      if (logger != nullptr) {
        // As a new one: the default host name and settings file.
        CMonitoredSectionLock config(logger->configLock_);
        logger->ReplaceHostName(norvnames::kDefaultHostName);
        WriteDefaultSettings();
      } else {
        logger = new CNorvLogger();
      }
      CLoggerLifetime::Inherit(*logger);
      logger->Start();  // catches everything itself
      // Published only once started, so a thread that skips the lock never
      // sees a logger without its writer.
      s_LogClient.store(logger, std::memory_order_release);
    }
    return logger;
  } catch (...) {
    return s_LogClient.load(std::memory_order_acquire);
  }
}

void CNorvLogger::FreeInstance() {
  try {
    // Never beside the exit drain or the fork hooks, which use the logger.
    CMonitoredSectionLock life(CLoggerLifetime::Lock());
    CNorvLogger* logger = s_LogClient.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    if (logger->writer_ != nullptr) logger->writer_->Stop();
    // Whoever takes the pointer puts it to rest, so a repeated call is
    // harmless. It is not destroyed: other threads may still be inside a
    // write on it, and their records now meet a stopped writer.
    logger = s_LogClient.exchange(nullptr, std::memory_order_acq_rel);
    if (logger == nullptr) return;
    CMonitoredSectionLock lock(s_WriteLogMonitorSection);
    CLoggerLifetime::Rest(logger);
  } catch (...) {
    // Nothing crosses the exported boundary.
  }
}

bool CNorvLogger::SetConfig(const char* key, const char* value) {
  try {
    CNorvLogger* logger = GetInstance();
    if (logger == nullptr) return false;
    return logger->SetConfiguration(key, value) != CONFIG_INVALID;
  } catch (...) {
    return false;
  }
}

// The flat SetConfig and LogFree are these very functions under plain names
// (GCC wants an alias and its target in one translation unit).
extern "C" NORVLOGGER_API bool SetConfig(const char* key, const char* value)
    __attribute__((alias("_ZN11CNorvLogger9SetConfigEPKcS1_")));
extern "C" NORVLOGGER_API void LogFree(void)
    __attribute__((alias("_ZN11CNorvLogger12FreeInstanceEv")));
extern "C" NORVLOGGER_API bool LogFlush(unsigned int timeoutMs)
    __attribute__((alias("_ZN11CNorvLogger5FlushEj")));

bool CNorvLogger::Flush(unsigned int timeoutMs) {
  try {
    // Without a logger nothing is queued.
    CNorvLogger* logger = s_LogClient.load(std::memory_order_acquire);
    if (logger == nullptr || logger->writer_ == nullptr) return true;
    return logger->writer_->Flush(timeoutMs);
  } catch (...) {
    return false;
  }
}

CNorvLogger::CNorvLogger() : hostName_(nullptr), writer_(nullptr) {
  char* name = nullptr;
  COsString::Copy(norvnames::kDefaultHostName, &name);
  hostName_.store(name);
  WriteDefaultSettings();
}

CNorvLogger::~CNorvLogger() {
  if (writer_ != nullptr) writer_->Stop();
  char* name = hostName_.exchange(nullptr);
  COsString::Release(&name);
  for (char*& retired : retiredHostNames_) COsString::Release(&retired);
  delete writer_;
  writer_ = nullptr;
}

void CNorvLogger::ReplaceHostName(const char* name) {
  char* current = hostName_.load();
  if (current != nullptr && std::strcmp(current, name) == 0) return;
  char* next = nullptr;
  for (char*& retired : retiredHostNames_) {
    if (std::strcmp(retired, name) == 0) {
      next = retired;
      retired = current;
      break;
    }
  }
  if (next == nullptr) {
    // Room first: a failure leaves the name as it was.
    retiredHostNames_.reserve(retiredHostNames_.size() + 1);
    COsString::Copy(name, &next);
    if (current != nullptr) retiredHostNames_.push_back(current);
  }
  hostName_.store(next);
}

int CNorvLogger::Start() {
  try {
    if (writer_ == nullptr) {
      std::string id = COsGuid::NewGuid();
      writer_ = new CWriteLogThread(id.c_str(), LOGHOST_CLIENT);
    }
    // A logger woken from rest starts its writer again, which reads the
    // settings files afresh.
    writer_->Start();
    COsLog::GetInstance()->Start();
  } catch (...) {
    // Without a writer every write is dropped; nothing to report.
  }
  return 0;
}

int CNorvLogger::Stop() {
  if (writer_ != nullptr) writer_->Stop();
  return 0;
}

bool CNorvLogger::WriteToLog(CLogObjectMessage* record) {
  if (record == nullptr ||
      !IsWritable(record->LogLevel(), record->LogCatalog())) {
    return false;
  }
  try {
    if (record->HostName() == nullptr) {
      const char* name = hostName_.load();
      record->HostName(name != nullptr ? name : norvnames::kDefaultHostName);
    }
    ELogObjType kind = record->LogObjType();
    if (kind != LOGMSG && kind != LOGCONFIG) return false;
    std::unique_ptr<CLogObjectMessage> copy(new CLogObjectMessage(*record));
    // The running flag may clear between a test and the append, so the
    // record changes hands only when the writer says it took it.
    if (writer_ != nullptr && writer_->AppendToLogList(copy.get())) {
      copy.release();  // the writer owns it now
    }
    return true;
  } catch (...) {
    return false;
  }
}

CLogObjectMessage* CNorvLogger::NewUnstampedRecord() {
  return new CLogObjectMessage(CLogObjectMessage::Unstamped());
}

bool CNorvLogger::QueueRecord(CLogObjectMessage* record) {
  std::unique_ptr<CLogObjectMessage> owned(record);
  if (record == nullptr) return false;
  try {
    if (record->HostName() == nullptr) {
      const char* name = hostName_.load();
      record->HostName(name != nullptr ? name : norvnames::kDefaultHostName);
    }
    ELogObjType kind = record->LogObjType();
    if (kind != LOGMSG && kind != LOGCONFIG) return false;
    // The record is queued as it is: as a copy it would be the same.
    record->LogObjType(LOGMSG);
    if (writer_ != nullptr && writer_->AppendStamped(record)) {
      owned.release();  // the writer owns it now
    }
    return true;
  } catch (...) {
    return false;
  }
}

void CNorvLogger::WriteToLog(const char* className, char* text,
                             ELogLevel level, ELogCatalogs catalog,
                             int errorCode) {
  std::unique_ptr<char[]> owned(text);
  if (text == nullptr) return;
  WriteTextToLog(className, text, std::strlen(text), level, catalog,
                 errorCode);
}

void CNorvLogger::WriteTextToLog(const char* className, const char* text,
                                 size_t length, ELogLevel level, ELogCatalogs catalog,
                                 int errorCode) {
  if (text == nullptr || !IsWritable(level, catalog)) return;
  // No lock: the stamp is made as the record joins the pending list, which
  // orders the records.
  std::unique_ptr<CLogObjectMessage> record(NewUnstampedRecord());
  record->StoreText(record->logMesssage_, text, length);
  record->LogClassName(className);
  QueueText(record.release(), level, catalog, errorCode);
}

void CNorvLogger::QueueText(CLogObjectMessage* record, ELogLevel level,
                            ELogCatalogs catalog, int errorCode) {
  std::unique_ptr<CLogObjectMessage> owned(record);
  record->LogLevel(level);
  record->LogCatalog(catalog);
  record->ErrorCode(errorCode);
  record->ThreadID(COsThread::GetCurrentThreadId());
  record->LogOutputType(String);
  QueueRecord(owned.release());
}

bool CNorvLogger::FormatInRecord(CLogObjectMessage* record,
                                 unsigned int bufferSize, const char* format,
                                 va_list args) {
  // The stamp ("2026-12-25 10:00:00,000") joins the texts later.
  const size_t kStampRoom = 24;
  const size_t free = CLogObjectMessage::kInlineTexts - record->textsUsed_;
  if (bufferSize == 0 || free <= kStampRoom + 1) return false;
  const size_t room = free - kStampRoom;
  const size_t size = bufferSize < room ? bufferSize : room;
  char* at = record->texts_ + record->textsUsed_;
  const int n = OsVsnprintf(at, size, format, args);
  size_t length = 0;
  if (n > 0) {
    length = static_cast<size_t>(n);
    if (length >= size) {
      // Cut where the caller's buffer would have cut it; a longer buffer
      // than the room left needs a place of its own.
      if (size < bufferSize) return false;
      length = size - 1;
    }
  }
  // An encoding error leaves the text unspecified: it is empty.
  record->KeepInlineText(record->logMesssage_, at, length);
  return true;
}

bool CNorvLogger::IsWritable(int level, int catalog) {
  return level >= TRACE && level <= FATAL && catalog >= VERSION &&
         catalog <= COMMUNICATION;
}

void CNorvLogger::FormatAndWrite(const char* className, ELogLevel level,
                                 ELogCatalogs catalog, int errorCode,
                                 unsigned int bufferSize, const char* format,
                                 va_list args) noexcept {
  if (format == nullptr || !IsWritable(level, catalog)) return;
  va_list again;
  va_copy(again, args);
  try {
    CNorvLogger* logger = GetInstance();
    if (logger != nullptr) {
      // No lock: the stamp is made as the record joins the pending list.
      std::unique_ptr<CLogObjectMessage> record(NewUnstampedRecord());
      record->LogClassName(className);
      if (!FormatInRecord(record.get(), bufferSize, format, args)) {
        // Too long for the record: formatted aside, then copied at its own
        // length.
        char local[kDefaultBufferSize];
        local[0] = '\0';
        std::unique_ptr<char[]> large(
            bufferSize > kDefaultBufferSize ? new char[bufferSize] : nullptr);
        char* buffer = large ? large.get() : local;
        size_t length = 0;
        if (bufferSize > 0) {
          int n = OsVsnprintf(buffer, bufferSize, format, again);
          // An encoding error leaves the buffer unspecified: the text is
          // empty.
          if (n > 0) {
            length = static_cast<size_t>(n) < bufferSize
                         ? static_cast<size_t>(n)
                         : bufferSize - 1;
          }
        }
        buffer[length] = '\0';
        record->StoreText(record->logMesssage_, buffer, length);
      }
      logger->QueueText(record.release(), level, catalog, errorCode);
    }
  } catch (...) {
    // Nothing crosses the exported boundary.
  }
  va_end(again);
}

void CNorvLogger::WriteLog(const char* className, ELogLevel level,
                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWrite(className, level, RUNNING, 0, kDefaultBufferSize, format,
                 args);
  va_end(args);
}

void CNorvLogger::WriteLog(const char* className, ELogLevel level,
                           ELogCatalogs catalog, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWrite(className, level, catalog, 0, kDefaultBufferSize, format,
                 args);
  va_end(args);
}

void CNorvLogger::WriteLog(const char* className, ELogLevel level,
                           ELogCatalogs catalog, int errorCode,
                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWrite(className, level, catalog, errorCode, kDefaultBufferSize,
                 format, args);
  va_end(args);
}

void CNorvLogger::WriteLog(const char* className, ELogLevel level,
                           ELogCatalogs catalog, int errorCode,
                           unsigned int bufferSize, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndWrite(className, level, catalog, errorCode, bufferSize, format,
                 args);
  va_end(args);
}

void CNorvLogger::WriteLog(const char* className, ELogLevel level,
                           ELogCatalogs catalog, ELogOutputType /*outputType*/,
                           int errorCode, unsigned int length,
                           const char* data, const char* prefix) {
  if (data == nullptr) return;
  try {
    std::unique_ptr<char[]> hex(COsConverter::BytesToHexString(
        reinterpret_cast<const unsigned char*>(data), length));
    size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
    size_t hexLength = std::strlen(hex.get());
    char* text = new char[prefixLength + hexLength + 1];
    if (prefixLength > 0) std::memcpy(text, prefix, prefixLength);
    std::memcpy(text + prefixLength, hex.get(), hexLength + 1);
    CNorvLogger* logger = GetInstance();
    if (logger == nullptr) {
      delete[] text;
      return;
    }
    logger->WriteToLog(className, text, level, catalog, errorCode);
  } catch (...) {
  }
}
