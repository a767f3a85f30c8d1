// The single consumer of everything the library logs: a pending list taken
// in batches by its own thread and handed to the local files or a log server.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_context.h"
#include "norvlogger/log_object.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"
#include "norvlogger/monitored_section.h"

class CCheckLSStatusThread;

// Any thread may queue records (PushToLogList) and call GetLogConfig or
// WriteLogToFile; everything else runs on the writer's own thread. Start,
// Stop and the destructor run on the owner's thread, never on the writer's.
// Lock order: log file lock, settings table lock, monitor lock; settings file
// lock before CLogConfiguration::s_ConfigMonitorSection. The pending list lock
// is held only to append, to test emptiness and to take the whole list.
class NORVLOGGER_API CWriteLogThread : public CLogContext {
 public:
  typedef std::vector<CLogObject*> LogList;

  CWriteLogThread(const char* id, ELogHostType hostType);
  // Stops the writer and releases every record, setting and monitor.
  ~CWriteLogThread() override;

  // Loads every settings file, starts the monitors, starts the thread. On a
  // writer whose thread runs, only sets the running flag. Always 0.
  int Start() override;
  // Waits until every queued record is handled, ends the thread and stops
  // the monitors. Always 0.
  int Stop() override;

  // Appends `record` (the writer owns it from then on) while running; does
  // nothing, leaving the record the caller's, otherwise.
  void PushToLogList(CLogObject* record);
  // PushToLogList that tells: true when the writer took the record (it owns
  // it from then on), false when it was not running and the record stays
  // the caller's.
  bool AppendToLogList(CLogObject* record);
  // Takes every pending record of kind 0 or 1 out of the pending list (the
  // caller owns them); records of other kinds are released.
  LogList GetLogList();
  std::string Name() const { return std::string(threadName_); }
  ELogHostType HostType() const { return hostType_; }

  // Log file writer. 0 when the line was appended or kept out by a filter or
  // the least level; -1 when appending failed. The record stays the caller's.
  int WriteLogToFile(CLogObjectMessage* record);
  // Rolls `path` over when it has outgrown the size limit, and once per
  // writer deletes old ".log" files of its directory. Always 0.
  int UpdateLogFile(std::string path, CLogSettings* settings);

  // The settings that apply to `name` (null: "Default"), falling back to the
  // "Default" entry, made when missing. Never null; owned by the table and
  // good until the next settings record is handled.
  CLogSettings* GetLogConfig(const char* name);
  // Stores the record in its host's settings file: 0, or -1 when the host
  // name is missing or not plain or the save failed.
  int WriteConfigToFile(CLogSettings* settings);

 protected:
  void MainLoop() override;
  void LoadAllLogConfiguration();
  // Reads the host's settings file again into the table; with
  // `replaceMonitor`, settings that use a server get a fresh monitor.
  void UpdateConfig(const char* name, bool replaceMonitor = true);
  bool IsLogListEmpty();

  // Forwarding to log servers.
  CCheckLSStatusThread* GetServerThread(const char* name);
  void SetServerThread(CLogSettings* settings);
  int SendLogMessage(CLogObjectMessage* message);
  int SendLogConfig(CLogSettings* settings);
  // Sends batch[position] and the records after it on one connection.
  // Returns the position of the next record that goes through the per-record
  // steps again (batch.size() when the batch is done). Every record it
  // handled is released and its slot set to null.
  size_t ForwardRecords(LogList& batch, size_t position, CLogSettings* settings,
                        CCheckLSStatusThread* monitor);

  void LocalDispatch(LogList& batch);
  void ClientDispatch(LogList& batch);
  // Writes one record locally by its kind. A record whose class does not
  // match its kind is not written.
  void WriteLocally(CLogObject* record);

  static std::string SetSlash(std::string text);
  // WriteLogToFile for the writer's own batches: the line may wait in the
  // batch buffer until FlushLogFile, the end of the batch.
  int AppendLogLine(CLogObjectMessage* record, bool buffered);
  // Writes the batch buffer to its file and applies the size check. 0, or
  // -1 when appending failed (the buffered lines are lost).
  int FlushLogFile();
  // Appends `data` to `path` at once, then the size check. 0 or -1.
  int AppendNow(const std::string& path, const std::string& data,
                CLogSettings* settings);
  // The size check and clean-up of UpdateLogFile for a file of `size`
  // bytes; under the log file lock. True when the file was rolled.
  bool CheckLogFile(const std::string& path, CLogSettings* settings,
                    long long size);
  // Rolls `path` over when `size` exceeds `limit`; true when it did.
  static bool RollIfOver(const std::string& path, long long size,
                         long long limit);
  // Deletes the ".log" files of `directory` last written before the cutoff.
  void DeleteOldLogFiles(const std::string& directory, CLogSettings* settings);
  // Builds the file of `record` into path_.
  void MakeLogFilePath(const CLogObjectMessage* record,
                       const CLogSettings* settings);
  // The idle writer's pause, ended early when the running flag clears.
  void IdlePause();
  // True on the thread that runs MainLoop.
  bool OnWriterThread() const;
  bool ThreadAlive() const;
  // Takes the pending list out in one move and releases its records.
  void ReleasePending();
  static void ReleaseBatch(LogList& batch);

  char threadName_[160];
  CMonitoredSection logFileLock_;
  CMonitoredSection settingsFileLock_;
  bool logFileFlag_;
  LogList* pendingList_;
  std::vector<CLogSettings*>* settingsTable_;
  CMonitoredSection settingsTableLock_;
  CMonitoredSection pendingListLock_;
  ELogHostType hostType_;
  std::vector<CCheckLSStatusThread*>* monitorTable_;
  CMonitoredSection monitorLock_;
  CLogSocket serverSocket_;
  std::atomic<bool> busy_;
  // The kernel id of the thread running MainLoop; 0 when none runs.
  std::atomic<long long> loopThreadId_;
  // Size of the last batch: the next pending list is reserved to it, so
  // producers rarely grow it under the lock.
  std::atomic<size_t> lastBatchSize_;
  // Guarded by the log file lock: the line and path of the current record,
  // reused for every record; and the batch buffer, lines of one file not yet
  // appended, with the size that file had after the last append (-1 when
  // not known, which makes the next line go out at once).
  std::string line_;
  std::string path_;
  std::string pending_;
  std::string pendingPath_;
  long long pendingLimit_;  // size limit of the last buffered line
  long long knownSize_;
};
