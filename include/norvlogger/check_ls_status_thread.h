// A status monitor: tests one host's log server with a heartbeat about every
// three seconds on a thread of its own.
#pragma once

#include <atomic>

#include "norvlogger/export.h"
#include "norvlogger/log_context.h"
#include "norvlogger/log_settings.h"
#include "norvlogger/log_socket.h"

// The two status values are read and written by other threads without a
// lock (atomics). Stop can take as long as a whole test cycle.
class NORVLOGGER_API CCheckLSStatusThread : public CLogContext {
 public:
  // Works on its own copy of `settings` (null: the defaults, which use no
  // server). The thread is not started.
  CCheckLSStatusThread(const char* name, const CLogSettings* settings);
  ~CCheckLSStatusThread() override;

  ELogServerStatus LogServerStatus() const { return status_.load(); }
  void LogServerStatus(ELogServerStatus status) { status_.store(status); }
  ELogServerStatus PreviousLogServerStatus() const {
    return previousStatus_.load();
  }
  void PreviousLogServerStatus(ELogServerStatus status) {
    previousStatus_.store(status);
  }
  char* HostName() const { return hostName_; }

 protected:
  void MainLoop() override;
  int SendLogHeartbeat();

 private:
  char* hostName_;
  CLogSettings* settings_;
  CLogSocket socket_;
  std::atomic<ELogServerStatus> status_;
  std::atomic<ELogServerStatus> previousStatus_;
};
