// The local log files of one writer: the path of a message, its line, the
// batch buffer, appending, rolling over by size and deleting by age.
#pragma once

#include <string>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_types.h"
#include "norvlogger/monitored_section.h"

// Owns the log file lock, the clean-up flag and the line, path and batch
// buffers, all guarded by that lock: every operation may run on any thread.
// The settings handed in are the caller's and are read only during the call.
class CLogFileSink {
 public:
  explicit CLogFileSink(ELogHostType hostType);
  CLogFileSink(const CLogFileSink&) = delete;
  CLogFileSink& operator=(const CLogFileSink&) = delete;

  // The log file lock. A caller on another thread than the writer's holds
  // it across its settings lookup and Append, so that the settings cannot
  // be released in between.
  CMonitoredSection& Lock() { return lock_; }

  // Sends the line of `record` to the diagnostic log, applies the filters
  // and least level of `settings`, and appends the line to its file. With
  // `buffered` the line may wait in the batch buffer until Flush. 0 when
  // appended, buffered or kept out; -1 when appending failed.
  int Append(const CLogObjectMessage* record, const CLogSettings* settings,
             bool buffered);
  // Writes the batch buffer to its file and applies the size check. 0, or
  // -1 when appending failed (the buffered lines are lost).
  int Flush();
  // Rolls `path` over when it has outgrown the size limit, and once per
  // sink deletes old ".log" files of its directory. Always 0.
  int UpdateLogFile(const std::string& path, const CLogSettings* settings);

  // `text` with every "\" replaced by "/".
  static std::string SetSlash(std::string text);

 private:
  // Builds the file of `record` into path_.
  void MakeLogFilePath(const CLogObjectMessage* record,
                       const CLogSettings* settings);
  // Appends `data` to `path` at once, then the size check. 0 or -1.
  int AppendNow(const std::string& path, const std::string& data,
                const CLogSettings* settings);
  // The size check and the once-only clean-up for a file of `size` bytes.
  // True when the file was rolled.
  bool CheckLogFile(const std::string& path, const CLogSettings* settings,
                    long long size);
  // Rolls `path` over when `size` exceeds `limit`; true when it did.
  static bool RollIfOver(const std::string& path, long long size,
                         long long limit);
  // Deletes the ".log" files of `directory` last written before the cutoff.
  static void DeleteOldLogFiles(const std::string& directory,
                                const CLogSettings* settings);

  CMonitoredSection lock_;
  const ELogHostType hostType_;
  // Set once the clean-up of old files has run.
  bool cleaned_;
  // The line and path of the current record, reused for every record; and
  // the batch buffer, lines of one file not yet appended, with the size
  // that file had after the last append (-1 when not known, which makes
  // the next line go out at once).
  std::string line_;
  std::string path_;
  std::string pending_;
  std::string pendingPath_;
  long long pendingLimit_;  // size limit of the last buffered line
  long long knownSize_;
};
