// The process-wide logger through which a host logs.
#pragma once

#include <atomic>
#include <cstdarg>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_types.h"
#include "norvlogger/monitored_section.h"
#include "norvlogger/norvlogger_c.h"
#include "norvlogger/write_log_thread.h"

#define NORVLOGGER_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// There is at most one logger at a time, made by the first call that needs
// it and destroyed by FreeInstance. Any thread may write and configure at
// any time; a write builds its record in the calling thread and hands it to
// the writer thread without a lock (stamped as it joins the pending list),
// and returns without file or network work. FreeInstance takes only the
// lifetime lock, against the exit drain and a fork: the host calls it once,
// after its other threads have stopped logging. At a normal exit without
// FreeInstance what is queued is written; the child of a fork gets a new
// logger on its first call. Lock order: the lifetime lock, the
// configuration lock, s_WriteLogMonitorSection, the write lock,
// CLogConfiguration::s_ConfigMonitorSection.
class NORVLOGGER_API CNorvLogger {
 public:
  // The logger, made and started first when there is none.
  static CNorvLogger* GetInstance();
  // Stops the writer (every record queued before the call is written or
  // sent first) and destroys the logger. Also exported as the flat LogFree.
  static void FreeInstance();
  // Waits up to `timeoutMs` until every record queued before the call is
  // in its file or delivered to its server; the logger stays. True when
  // they all are (or there is no logger); false when the time ran out or a
  // write failed. Also exported as the flat LogFlush.
  static bool Flush(unsigned int timeoutMs);
  // True when SetConfiguration accepted the value (changed or unchanged).
  // Also exported as the flat SetConfig.
  static bool SetConfig(const char* key, const char* value);

  ELogConfigReturnValue SetConfiguration(const char* key, const char* value);

  // Queues a copy of `record`, giving it the logger's host name when it has
  // none; the caller keeps its record. False for a kind other than 0 or 1.
  // Takes no lock; waits only while the pending list is at its bound.
  bool WriteToLog(CLogObjectMessage* record);

  // Class-level writes: catalog RUNNING and error code 0 unless given; the
  // text is formatted into 1024 characters (the fourth overload: into
  // `bufferSize`), cut to fit. The fifth writes the prefix and the hex text
  // of `length` bytes at `data`.
  static void WriteLog(const char* className, ELogLevel level,
                       const char* format, ...) NORVLOGGER_PRINTF(3, 4);
  static void WriteLog(const char* className, ELogLevel level,
                       ELogCatalogs catalog, const char* format, ...)
      NORVLOGGER_PRINTF(4, 5);
  static void WriteLog(const char* className, ELogLevel level,
                       ELogCatalogs catalog, int errorCode, const char* format,
                       ...) NORVLOGGER_PRINTF(5, 6);
  static void WriteLog(const char* className, ELogLevel level,
                       ELogCatalogs catalog, int errorCode,
                       unsigned int bufferSize, const char* format, ...)
      NORVLOGGER_PRINTF(6, 7);
  static void WriteLog(const char* className, ELogLevel level,
                       ELogCatalogs catalog, ELogOutputType outputType,
                       int errorCode, unsigned int length, const char* data,
                       const char* prefix);

  // The writer thread (null before Start); owned by the logger.
  CWriteLogThread* WriterThread() const { return writer_; }
  const char* HostName() const { return hostName_.load(); }

 protected:
  CNorvLogger();
  ~CNorvLogger();
  CNorvLogger(const CNorvLogger&) = delete;
  CNorvLogger& operator=(const CNorvLogger&) = delete;
  int Start();
  int Stop();

 private:
  // Builds one record and queues it, stamped as it joins the pending list;
  // `text` is adopted (new[] block) and released in every case.
  void WriteToLog(const char* className, char* text, ELogLevel level,
                  ELogCatalogs catalog, int errorCode);
  // The same with a text of `length` bytes that stays the caller's (copied
  // into the record).
  void WriteTextToLog(const char* className, const char* text, size_t length,
                      ELogLevel level, ELogCatalogs catalog, int errorCode);
  // Gives a record holding its texts the fields of every write and queues
  // it; the record is the logger's from the call on.
  void QueueText(CLogObjectMessage* record, ELogLevel level,
                 ELogCatalogs catalog, int errorCode);
  // Formats straight into the record's own storage, when the text (cut at
  // `bufferSize`) fits there beside room for the stamp; false leaves the
  // record as it was and `args` used.
  static bool FormatInRecord(CLogObjectMessage* record,
                             unsigned int bufferSize, const char* format,
                             va_list args);
  // WriteToLog(record) for a record that nobody else uses: it is queued
  // itself in place of a copy, stamped as it joins the pending list, and
  // belongs to the logger from the call on (released when it cannot be
  // queued).
  bool QueueRecord(CLogObjectMessage* record);
  // A message record without a stamp, for QueueRecord to stamp.
  static CLogObjectMessage* NewUnstampedRecord();
  // Replaces the host name that writes give their records (the
  // configuration lock held).
  void ReplaceHostName(const char* name);
  friend bool ::WriteLogEx(const char* className, const char* text,
                           NorvLogLevel level, int textKind,
                           NorvLogCatalog catalog, int errorCode);
  // The body of the four formatting WriteLog overloads: formats (no lock
  // held) into the record, or into a buffer of `bufferSize` whose text the
  // record copies. Catches everything, so the callers' va_end always runs.
  static void FormatAndWrite(const char* className, ELogLevel level,
                             ELogCatalogs catalog, int errorCode,
                             unsigned int bufferSize, const char* format,
                             va_list args) noexcept;

  // Whether a write may carry `level` and `catalog`: a level from TRACE to
  // FATAL and one of the five catalogs. A write refuses anything else.
  static bool IsWritable(int level, int catalog);

  static bool GetLogCatalogsString(ELogCatalogs catalog, char** holder);
  static bool GetLogLevelString(ELogLevel level, char** holder);
  static bool SetLogLevelString(const char* text, ELogLevel& level);
  static void LoadConfig(const char* hostName, CLogSettings** holder);

  static std::atomic<CNorvLogger*> s_LogClient;
  // The exit drain and the fork hooks (src/logger/logger_lifetime.h).
  friend class CLoggerLifetime;

 public:
  // Guards the creation of the logger. Never destroyed, so a host that exits without FreeInstance, while the
  // writer still runs, finds it usable to the end.
  static CMonitoredSection& s_WriteLogMonitorSection;

 private:
  // Read by writes without a lock: a name it held once is kept (in
  // retiredHostNames_, reused when the name comes back) until the logger
  // goes, as a write may still be copying it.
  std::atomic<char*> hostName_;
  std::vector<char*> retiredHostNames_;
  CMonitoredSection configLock_;
  CMonitoredSection writeLock_;
  CWriteLogThread* writer_;
};
