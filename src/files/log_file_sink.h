// The local log files of one writer: the path of a message, its line, the
// batch buffer, appending, rolling over by size and deleting by age.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
  // Writes the batch buffer to its file, rolling the file at each line that
  // takes it past its limit. 0, or -1 when appending failed (the lines not
  // appended are lost).
  int Flush();
  // Rolls `path` over when it has outgrown the size limit, and once per
  // sink deletes the old log files of its directory. Always 0.
  int UpdateLogFile(const std::string& path, const CLogSettings* settings);

  // `text` with every "\" replaced by "/".
  static std::string SetSlash(std::string text);
  // True for the names of the log files this library writes: "YYYY-MM-DD"
  // with ".log" or "-" and a number and ".log".
  static bool IsLogFileName(const char* name, size_t length);

 private:
  // The end of one line in the batch buffer and the limit of its host.
  struct LineEnd {
    size_t end;
    long long limit;
  };

  // Builds the file of `record` into path_.
  void MakeLogFilePath(const CLogObjectMessage* record,
                       const CLogSettings* settings);
  // True when path_ was made of these parts.
  bool PathIsCurrent(const char* dir, const char* host,
                     const char* time) const;
  // True when the filters and least level of `settings` let `record` in.
  static bool Kept(const CLogObjectMessage* record,
                   const CLogSettings* settings);
  // Appends the line of `record` to `out`.
  static void AppendLine(const CLogObjectMessage* record, std::string& out);
  // Appends the batch buffer under the file's lock, in as many rounds as it
  // rolls. 0 or -1.
  int WritePending();
  // Once per sink, after the first successful append to `path`.
  void CleanUpOnce(const std::string& path, int rollingDays);
  // Renames the locked `path` and its parts up by one; under its lock.
  static void Roll(const std::string& path);
  // Deletes the log files of `directory` last written before the cutoff.
  static void DeleteOldLogFiles(const std::string& directory, int rollingDays);

  CMonitoredSection lock_;
  const ELogHostType hostType_;
  // Set once the clean-up of old files has run.
  bool cleaned_;
  // The path of the current record and, when it names another file than
  // the batch buffer's, its line (a line is otherwise made in the buffer);
  // and the batch buffer: lines of one file not yet appended, where each
  // ends, and the keeping time of the first one's host (for the clean-up).
  std::string line_;
  std::string path_;
  std::string pending_;
  std::string pendingPath_;
  std::vector<LineEnd> ends_;
  int pendingRollingDays_;
  // What path_ was made of, while pathKnown_: the directory as the
  // settings give it, the host when the path holds one, and the date.
  bool pathKnown_;
  bool pathHostSet_;
  std::string pathDir_;
  std::string pathHost_;
  std::string pathDate_;
};
