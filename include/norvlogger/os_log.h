// The process-wide diagnostic log and the fast appender of log files.
#pragma once

#include <atomic>
#include <string>

#include "norvlogger/export.h"

// A sink that receives every line handed to WriteLogToPort. It is called on
// the thread that writes the line (the library's writer thread) with no lock
// of the caller held, one call at a time; it must not call back into the
// logger nor into SetPortSink.
typedef void (*NorvDiagnosticSink)(const char* line, unsigned int length,
                                   void* context);

// Thread safe. WriteLogToPort costs one atomic load when no sink is
// installed. WriteLogToFile keeps the last file open between appends (one
// write(2) per line, no fsync) and notices when the library renamed or
// deleted that file: the next append then creates the file anew.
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

  // Appends `line` to `path`, creating the file and its parent directories.
  // The bytes are in the file (visible to other processes) when it returns.
  // Length written, or below 0 on failure.
  int WriteLogToFile(const std::string& path, const std::string& line);
  // Closes the file kept open; the next append opens it again.
  void CloseFile();
  // Closes the kept file when it is `path` (the same text or the same file);
  // COsFile calls it before it renames, deletes or replaces a file.
  void ForgetFile(const char* path);

  // Around a fork: takes the log's locks in the forking thread, and gives
  // them back afterwards; in the child, where no other thread survives,
  // they are made anew.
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
