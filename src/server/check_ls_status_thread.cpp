#include "norvlogger/check_ls_status_thread.h"

#include <cstring>

#include "os/os_string.h"

CCheckLSStatusThread::CCheckLSStatusThread(const char* name,
                                           const CLogSettings* settings)
    : CLogContext(name),
      hostName_(nullptr),
      settings_(nullptr),
      status_(LOGSERVER_UNDETERMINED),
      previousStatus_(LOGSERVER_UNDETERMINED) {
  SetName("NorvLogger.CCheckLSStatusThread");
  settings_ = new CLogSettings(*settings);
  COsString::Copy(settings_->HostName(), &hostName_);
}

CCheckLSStatusThread::~CCheckLSStatusThread() {
  Stop();
  delete settings_;
  COsString::Release(&hostName_);
  socket_.ShutDown();
}

void CCheckLSStatusThread::MainLoop() {
  status_.store(LOGSERVER_UNREACHABLE);
  previousStatus_.store(LOGSERVER_UNREACHABLE);
}

int CCheckLSStatusThread::SendLogHeartbeat() { return -1; }
