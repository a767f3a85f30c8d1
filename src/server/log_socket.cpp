#include "norvlogger/log_socket.h"

#include <cstring>

#include "norvlogger/os_thread.h"
#include "os/os_string.h"
#include "server/frame_cutter.h"

namespace {

const char kSocketName[] = "NorvLogger.CLogSocket";
const int kConnectAttempts = 3;
const unsigned int kConnectWaitMs = 3000;
const unsigned int kConnectPauseMs = 1000;
const unsigned int kSendTimeoutMs = 3000;
const unsigned int kReceiveTimeoutMs = 10000;
const unsigned int kReceiveChunk = 4096;
// Cancellable waits are taken in slices of this length.
const unsigned int kWaitSliceMs = 20;
// Asked of the kernel as the send buffer; it clamps to its own limit.
const unsigned int kSendBuffer = 104857600;

}  // namespace

CLogSocket::CLogSocket()
    : COsSocket(), cutter_(nullptr), keepWaiting_(nullptr) {
  std::memset(name_, 0, sizeof(name_));
  std::strncpy(name_, kSocketName, sizeof(name_) - 1);
}

CLogSocket::CLogSocket(const CLogSocket& other)
    : COsSocket(other), cutter_(nullptr), keepWaiting_(nullptr) {
  std::memcpy(name_, other.name_, sizeof(name_));
}

CLogSocket& CLogSocket::operator=(const CLogSocket& other) {
  if (this != &other) {
    COsSocket::operator=(other);
    std::memcpy(name_, other.name_, sizeof(name_));
    delete cutter_;
    cutter_ = nullptr;
  }
  return *this;
}

CLogSocket::~CLogSocket() { delete cutter_; }

int CLogSocket::ConnectToLogServer(CLogSettings* settings) {
  if (cutter_ != nullptr) cutter_->ClearRefused();
  if (settings == nullptr) return -99999;
  char* host = nullptr;
  try {
    const char* ip = settings->LogServerIP();
    COsString::Copy(ip != nullptr ? ip : "localhost", &host);
    const unsigned short port = static_cast<unsigned short>(
        static_cast<unsigned int>(settings->LogServerPort()) & 0xFFFFu);
    for (int attempt = 0; attempt < kConnectAttempts && MayWait(); ++attempt) {
      // A failed Create leaves no socket, so IsReady below reports failure
      // and the attempt counts as failed.
      if (!Create(0, kSendBuffer, 0) || !SetBlocking(false)) ShutDown();
      // Non-blocking: the connection completes later, IsReady tells. The
      // name's addresses are tried in turn within the one wait.
      Connect(host, port);
      int ready = 0;
      if (keepWaiting_ == nullptr) {
        ready = IsReady(kConnectWaitMs, 2);
      } else {
        for (unsigned int waited = 0;
             ready == 0 && waited < kConnectWaitMs && MayWait();
             waited += kWaitSliceMs) {
          ready = IsReady(kWaitSliceMs, 2);
        }
      }
      if (ready > 0) {
        COsString::Release(&host);
        return 0;
      }
      ShutDown();
      for (unsigned int paused = 0; paused < kConnectPauseMs && MayWait();
           paused += kWaitSliceMs) {
        COsThread::Sleep(kWaitSliceMs);
      }
    }
  } catch (...) {
  }
  ShutDown();
  COsString::Release(&host);
  return -99999;
}

// The bound: a server that reads to the end closes within milliseconds of
// our end of stream, as what is still in flight is at most the socket
// buffers (a few MiB), which it reads at well over 100 MiB/s; a loaded one
// also hands the frames to its writer first. A server that cannot take a
// few MiB within the send time-out is treated as one whose send timed out.
int CLogSocket::ConfirmDelivery() {
  int result = -1;
  if (ShutDownSending()) {
    result = 0;
    for (unsigned int waited = 0; waited < kDeliveryWaitMs && MayWait();
         waited += kWaitSliceMs) {
      result = AwaitPeerClose(keepWaiting_ == nullptr ? kDeliveryWaitMs
                                                      : kWaitSliceMs);
      if (result != 0 || keepWaiting_ == nullptr) break;
    }
  }
  if (result == 1) {
    ShutDown();
  } else {
    Abort();
  }
  if (cutter_ != nullptr) cutter_->ClearRefused();
  return result;
}

void CLogSocket::ShutDown() {
  COsSocket::ShutDown();
  if (cutter_ != nullptr) cutter_->ClearRefused();
}

void CLogSocket::CancelWaitsUnless(const std::atomic<bool>* keepWaiting) {
  keepWaiting_ = keepWaiting;
}

bool CLogSocket::MayWait() const {
  return keepWaiting_ == nullptr || keepWaiting_->load();
}

unsigned int CLogSocket::SendData(const char* data, unsigned int length) {
  return static_cast<unsigned int>(
      SendWithTimeout(data, length, kSendTimeoutMs, 0));
}

unsigned int CLogSocket::RecvData(char** frame) {
  if (frame == nullptr) return 0;
  unsigned int size = 0;
  char* earlier = nullptr;
  try {
    // Bytes left behind an earlier frame are taken out and handed over
    // again as if just received, so an override sees them as well.
    const unsigned int pending = PendingLength();
    if (pending > 0) {
      earlier = new char[pending];
      cutter_->CopyPending(earlier);
      cutter_->Drop();
      const bool done = IsDataCompleted(earlier, pending, frame, size);
      delete[] earlier;
      earlier = nullptr;
      if (done) return size;
    }
    char buffer[kReceiveChunk];
    for (;;) {
      std::memset(buffer, 0, sizeof(buffer));
      int received =
          ReceiveWithTimeout(buffer, kReceiveChunk, kReceiveTimeoutMs, 0);
      if (received <= 0) break;
      if (IsDataCompleted(buffer, static_cast<unsigned int>(received), frame,
                          size)) {
        return size;
      }
      if (FrameRefused()) return 0;
    }
  } catch (...) {
    delete[] earlier;
  }
  DropPending();
  return 0;
}

void CLogSocket::PutHeader(char* out, unsigned int payloadLength,
                           unsigned int frameType) {
  const unsigned int words[3] = {payloadLength, frameType, 0};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) {
      out[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFFu);
    }
  }
}

unsigned int CLogSocket::HeaderWord(const char* header, unsigned int index) {
  return CFrameCutter::HeaderWord(header, index);
}

bool CLogSocket::IsDataCompleted(const char* data, unsigned int length,
                                 char** frame, unsigned int& size) {
  if (cutter_ == nullptr) {
    if (data == nullptr || length == 0) return false;
    cutter_ = new CFrameCutter();
  }
  return cutter_->Next(data, length, frame, size);
}

bool CLogSocket::FrameRefused() const {
  return cutter_ != nullptr && cutter_->Refused();
}

unsigned int CLogSocket::PendingLength() const {
  return cutter_ != nullptr ? cutter_->PendingLength() : 0;
}

void CLogSocket::DropPending() {
  if (cutter_ != nullptr) cutter_->Drop();
}
