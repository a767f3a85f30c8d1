#include "norvlogger/check_ls_status_thread.h"

#include <cstring>

#include "norvlogger/os_thread.h"
#include "os/os_string.h"

namespace {

const char kMonitorName[] = "NorvLogger.CCheckLSStatusThread";
const unsigned int kPauseMs = 100;
// Pauses between cycles: 30 counts from one cycle to the next (about 3 s);
// a failed heartbeat restarts the count at 20 (about 1 s).
const int kCycleCount = 30;
const int kRetryCount = 20;
const int kTries = 3;
const unsigned char kHeartbeatPayload = 0x07;

}  // namespace

CCheckLSStatusThread::CCheckLSStatusThread(const char* name,
                                           const CLogSettings* settings)
    : CLogContext(name),
      hostName_(nullptr),
      settings_(nullptr),
      status_(LOGSERVER_UNDETERMINED),
      previousStatus_(LOGSERVER_UNDETERMINED) {
  SetName(kMonitorName);
  // A Stop must not wait out a connection attempt or a close.
  socket_.CancelWaitsUnless(&running_);
  try {
    // Null settings would leave nothing to test: such a monitor works on the
    // defaults, which use no server.
    settings_ = settings != nullptr ? new CLogSettings(*settings)
                                    : new CLogSettings();
    COsString::Copy(settings_->HostName(), &hostName_);
  } catch (...) {
    delete settings_;
    settings_ = nullptr;
  }
}

CCheckLSStatusThread::~CCheckLSStatusThread() {
  // The loop uses the settings and the socket: it must be gone first.
  Stop();
  delete settings_;
  settings_ = nullptr;
  COsString::Release(&hostName_);
  socket_.ShutDown();
}

void CCheckLSStatusThread::MainLoop() {
  try {
    status_.store(LOGSERVER_UNDETERMINED);
    if (!Running()) return;
    int pauses = kCycleCount;
    while (Running()) {
      if (++pauses < kCycleCount) {
        COsThread::Sleep(kPauseMs);
        continue;
      }
      pauses = 0;
      bool reachable = false;
      if (settings_ != nullptr && settings_->ServerUsed()) {
        for (int attempt = 0; attempt < kTries && !reachable && Running();
             ++attempt) {
          if (socket_.ConnectToLogServer(settings_) != 0) continue;
          // The server must have read the heartbeat: one that takes
          // connections but reads nothing would take the records too.
          if (SendLogHeartbeat() >= 0 && socket_.ConfirmDelivery() == 1) {
            reachable = true;
          } else {
            pauses = kRetryCount;
          }
          socket_.ShutDown();
        }
      }
      if (reachable) {
        status_.store(LOGSERVER_REACHABLE);
      } else if (Running() || status_.load() == LOGSERVER_UNDETERMINED) {
        // A cycle cut short by Stop decides nothing, but a stopped monitor
        // must not leave anyone waiting for its first answer.
        previousStatus_.store(LOGSERVER_UNREACHABLE);
        status_.store(LOGSERVER_UNREACHABLE);
      }
    }
  } catch (...) {
    // Nothing may leave the thread body; the monitor then reports the
    // server unreachable, so the writer does not wait on it.
    socket_.ShutDown();
    previousStatus_.store(LOGSERVER_UNREACHABLE);
    status_.store(LOGSERVER_UNREACHABLE);
  }
}

int CCheckLSStatusThread::SendLogHeartbeat() {
  char frame[CLogSocket::kHeaderSize + 1];
  CLogSocket::PutHeader(frame, 1, LOGFRAME_HEARTBEAT);
  frame[CLogSocket::kHeaderSize] = static_cast<char>(kHeartbeatPayload);
  return static_cast<int>(socket_.SendData(frame, sizeof(frame)));
}
