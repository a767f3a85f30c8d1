// The process-wide diagnostic log and the fast appender of log files.
#pragma once

#include <atomic>
#include <string>

#include "norvlogger/export.h"

// A sink that receives every line handed to WriteLogToPort. It is called on
// the library's writer thread with no lock of the caller held; it must not
// call back into the logger.
typedef void (*NorvDiagnosticSink)(const char* line, unsigned int length,
                                   void* context);

// Thread safe. WriteLogToPort costs one atomic load when no sink is
// installed. WriteLogToFile keeps the last file open between appends (one
// write(2) per line, no fsync) and notices when the library renamed or
// deleted that file: the next append then creates the file anew.
class NORVLOGGER_API COsLog {
 public:
  // The process-wide instance; made on first use and never destroyed.
  static COsLog* GetInstance();

  // Marks the log started; idempotent. Always 0.
  int Start();

  // Installs (or, with null, removes) the diagnostic sink.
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

 private:
  COsLog();
  struct State;
  State* state_;
  std::atomic<NorvDiagnosticSink> sink_{nullptr};
  std::atomic<void*> sinkContext_{nullptr};
};
