// The process-wide diagnostic log and the fast appender of log files.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "norvlogger/export.h"

// A sink that receives every line handed to WriteLogToPort. It is called on
// the thread that writes the line (the library's writer thread) with no lock
// of the caller held, one call at a time; it must not call back into the
// logger nor into SetPortSink.
typedef void (*NorvDiagnosticSink)(const char* line, unsigned int length,
                                   void* context);

// Thread safe. WriteLogToPort costs one atomic load when no sink is
// installed. The appender keeps the last file open between appends (no
// fsync) and coordinates with other processes through the file's advisory
// lock (flock): every append, measure and roll of a log file happens under
// it, and under it the kept descriptor is checked against what the path
// names now (a rename, a deletion, a change of the current directory), so a
// batch always goes to the file the path names and measures that file.
class NORVLOGGER_API COsLog {
 public:
  // The process-wide instance; made on first use and never destroyed, so it
  // stays usable while the process exits.
  static COsLog* GetInstance();

  // Marks the log started; idempotent. Always 0.
  int Start();

  // Installs (or, with null, removes) the diagnostic sink and its context.
  // Waits for a call of the previous sink in progress to return, so once it
  // has returned the previous sink and context are never used again.
  void SetPortSink(NorvDiagnosticSink sink, void* context);
  // Hands the line to the sink, if any.
  void WriteLogToPort(const std::string& line);
  void WriteLogToPort(const char* line);

  // Appends `line` to `path`, creating the file and its parent directories,
  // under the file's lock. The bytes are in the file (visible to other
  // processes) when it returns. Length written, or below 0 on failure.
  int WriteLogToFile(const std::string& path, const std::string& line);

  // One batch under the file's lock. LockFile opens `path` (with `create`,
  // making the file and its directories), or keeps the descriptor while the
  // path still names its file, takes the lock, and returns the size of the
  // locked file, which the path then names; -1 on failure, nothing held.
  // Until UnlockFile the calling thread has the appender to itself; only
  // the calls below may run in between, and they act on the locked file.
  long long LockFile(const std::string& path, bool create);
  // The file's last byte, or -1 when it is empty or cannot be read.
  int LastByte();
  // Appends to the locked file; false unless all of it was written.
  bool AppendLocked(const char* data, size_t length);
  // Renames `from` to `to` unless `to` exists; for the locked file and its
  // rolled parts, which other processes rename only under the same lock.
  bool RenameLocked(const char* from, const char* to);
  void UnlockFile();

  // Closes the file kept open; the next append opens it again.
  void CloseFile();
  // Closes the kept file when it is `path` (the same text or the same file);
  // COsFile calls it before it renames, deletes or replaces a file.
  void ForgetFile(const char* path);

  // Around a fork: takes the log's locks in the forking thread, and gives
  // them back afterwards; in the child, where no other thread survives,
  // they are made anew and the kept file is closed (its descriptor would
  // share the parent's file lock).
  void LockForFork();
  void UnlockAfterFork(bool inChild);

 private:
  COsLog();
  void CallSink(const char* line, unsigned int length);
  struct State;
  State* state_;
  std::atomic<NorvDiagnosticSink> sink_{nullptr};
  std::atomic<void*> sinkContext_{nullptr};
};
