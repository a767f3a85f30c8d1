// The single consumer of everything the library logs: a pending list taken
// in batches by its own thread and handed to the local files or a log server.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "norvlogger/export.h"
#include "norvlogger/log_context.h"
#include "norvlogger/log_object.h"
#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_types.h"
#include "norvlogger/monitored_section.h"

class CCheckLSStatusThread;
class CLogFileSink;
class CLogQueue;
class CLogQueueMark;
class CLogServerLink;
class CLogSettingsTable;
class CWriteLogThreadTestPeer;

// Any thread may queue records (PushToLogList) and call GetLogConfig or
// WriteLogToFile; everything else runs on the writer's own thread. Start,
// Stop and the destructor run on the owner's thread, never on the writer's.
// The writer keeps the pending list and hands records to three parts of its
// own: the log files, the settings table and the server link.
// Lock order: log file lock, settings table lock, monitor lock; settings file
// lock before CLogConfiguration::s_ConfigMonitorSection. The pending list
// takes no lock: a producer links its record in with one atomic swap and
// the writer takes the whole list in one.
class NORVLOGGER_API CWriteLogThread : public CLogContext {
 public:
  typedef std::vector<CLogObject*> LogList;

  CWriteLogThread(const char* id, ELogHostType hostType);
  // Stops the writer and releases every record, setting and monitor.
  ~CWriteLogThread() override;

  // Loads every settings file (afresh after a Stop), starts the monitors,
  // starts the thread. On a writer whose thread runs, only sets the running
  // flag. Always 0.
  int Start() override;
  // Waits until every record queued before the call is handled (records
  // queued meanwhile by other threads do not hold it up), ends the thread
  // and stops the monitors. Always 0.
  int Stop() override;
  // Waits up to `timeoutMs` until every record queued before the call is
  // in its file or sent. True when they all are; false when the time ran
  // out, a write of one of them failed, or no thread runs to write them.
  // Any thread but the writer's.
  bool Flush(unsigned int timeoutMs);

  // Appends `record` (the writer owns it from then on) while running; does
  // nothing, leaving the record the caller's, otherwise. While the pending
  // list holds its bound of bytes, the call waits for room (bounded).
  void PushToLogList(CLogObject* record);
  // PushToLogList that tells: true when the writer took the record (it owns
  // it from then on), false when it was not running and the record stays
  // the caller's.
  bool AppendToLogList(CLogObject* record);
  // AppendToLogList for a message that is stamped with the current time as
  // it joins the list, so that stamps follow the list's order.
  bool AppendStamped(CLogObjectMessage* record);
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

 private:
  friend class CWriteLogThreadTestPeer;
  // The settings and monitor of the hosts met in one batch.
  struct HostLookup;

  // Reads the host's settings file again into the table; with
  // `replaceMonitor`, settings that use a server get a fresh monitor.
  void UpdateConfig(const char* name, bool replaceMonitor = true);
  bool IsLogListEmpty();

  // Forwarding to log servers.
  CCheckLSStatusThread* GetServerThread(const char* name);
  void SetServerThread(CLogSettings* settings);
  int SendLogMessage(CLogObjectMessage* message);
  int SendLogConfig(CLogSettings* settings);

  void LocalDispatch(LogList& batch);
  // With `serverAllowed` false every record is written locally.
  void ClientDispatch(LogList& batch, bool serverAllowed = true);
  // Writes one record locally by its kind, a message with the settings of
  // its host. A record whose class does not match its kind is not written.
  void WriteLocally(CLogObject* record, HostLookup& hosts);
  // The same with the settings of a message's host looked up already.
  void WriteLocally(CLogObject* record, CLogSettings* hostSettings,
                    HostLookup& hosts);

  static std::string SetSlash(std::string text);
  // Writes the lines waiting in the batch buffer to their file.
  int FlushLogFile();
  // The idle writer's pause: until a record is queued, the running flag
  // clears, or 50 ms pass.
  void IdlePause();
  // GetLogList that also hands out the marks found in the list and adds
  // the bytes counted for the records taken to `bytes`.
  LogList TakeBatch(std::vector<CLogQueueMark*>& marks, size_t& bytes);
  // Completes the marks of a handled batch and gives back its room.
  void FinishBatch(std::vector<CLogQueueMark*>& marks);
  // Releases a record that was not handed on (a mark: completed, failed).
  static void Discard(CLogObject* record);
  bool Append(CLogObject* record, CLogObjectMessage* stamp);
  // True on the thread that runs MainLoop.
  bool OnWriterThread() const;
  bool ThreadAlive() const;
  // Takes the pending list out in one move and releases its records.
  void ReleasePending();
  static void ReleaseBatch(LogList& batch);

  char threadName_[160];
  // The log file lock and flag, and the line buffers.
  CLogFileSink* files_;
  // The pending list, its bound and the writer's wake-up.
  CLogQueue* queue_;
  // The settings table, its lock and the settings file lock.
  CLogSettingsTable* settings_;
  ELogHostType hostType_;
  // The monitor table, the monitor lock and the server socket.
  CLogServerLink* link_;
  std::atomic<bool> busy_;
  // The kernel id of the thread running MainLoop; 0 when none runs.
  std::atomic<long long> loopThreadId_;
  // Size of the last batch: the next pending list is reserved to it, so
  // producers rarely grow it under the lock.
  std::atomic<size_t> lastBatchSize_;
  // Bytes of the batch in hand; failed writes in all and at the last mark
  // (the writer's thread only).
  size_t batchBytes_;
  unsigned long long failures_;
  unsigned long long failuresAtMark_;
};
