// The flat interface under plain C names. SetConfig and LogFree are aliases
// of CNorvLogger::SetConfig and CNorvLogger::FreeInstance, defined next to
// them in norv_logger.cpp.
#include <cstring>
#include <memory>

#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "norvlogger/os_thread.h"
#include "os/os_converter.h"
#include "os/os_encoding.h"

extern "C" {

NORVLOGGER_API bool WriteLogEx(const char* className, const char* text,
                               NorvLogLevel level, int textKind,
                               NorvLogCatalog catalog, int errorCode) {
  try {
    if (!CNorvLogger::IsWritable(level, catalog)) return false;
    // Nobody else sees the record: it is queued itself, not a copy of it,
    // and stamped as it joins the pending list.
    std::unique_ptr<CLogObjectMessage> record(
        CNorvLogger::NewUnstampedRecord());
    char* converted = nullptr;
    // Texts go into the record, which keeps short ones in itself; one that
    // the conversion would give back unchanged is copied without it.
    if (COsEncoding::IsUnchangedAnsi(className)) {
      record->LogClassName(className);
    } else if (className != nullptr &&
               COsEncoding::AnsiToUTF8(className, nullptr, &converted)) {
      record->LogClassName(converted);
      delete[] converted;
    }
    record->LogCatalog(catalog);
    record->ErrorCode(errorCode);
    record->LogLevel(level);
    record->ThreadID(COsThread::GetCurrentThreadId());
    record->LogOutputType(String);
    if (text != nullptr) {
      converted = nullptr;
      if (textKind == 0) {
        if (COsEncoding::IsUnchangedAnsi(text)) {
          record->LogMesssage(text);
        } else if (COsEncoding::AnsiToUTF8(text, nullptr, &converted)) {
          record->LogMesssage(converted);
          delete[] converted;
        }
      } else if (textKind == 1) {
        record->AdoptLogMesssage(COsConverter::BytesToHexString(
            reinterpret_cast<const unsigned char*>(text),
            static_cast<unsigned int>(std::strlen(text))));
      }
    }
    CNorvLogger* logger = CNorvLogger::GetInstance();
    if (logger == nullptr) return false;
    return logger->QueueRecord(record.release());
  } catch (...) {
    return false;
  }
}

NORVLOGGER_API bool WriteLog(const char* className, const char* text,
                             NorvLogLevel level) {
  return WriteLogEx(className, text, level, 0, RUNNING, 0);
}

}  // extern "C"
