#include "norvlogger/log_socket.h"

#include <cstring>
#include <new>

#include "norvlogger/os_thread.h"
#include "os/os_string.h"

namespace {

const char kSocketName[] = "NorvLogger.CLogSocket";
const int kConnectAttempts = 3;
const unsigned int kConnectWaitMs = 3000;
const unsigned int kConnectPauseMs = 1000;
const unsigned int kSendTimeoutMs = 3000;
const unsigned int kReceiveTimeoutMs = 10000;
const unsigned int kReceiveChunk = 4096;
// Asked of the kernel as the send buffer; it clamps to its own limit.
const unsigned int kSendBuffer = 104857600;
// A pending buffer this large is given back once it is empty again.
const unsigned int kKeepCapacity = 64 * 1024;

}  // namespace

CLogSocket::CLogSocket()
    : COsSocket(),
      pending_(nullptr),
      pendingLength_(0),
      pendingStart_(0),
      pendingCapacity_(0),
      refused_(false) {
  std::memset(name_, 0, sizeof(name_));
  std::strncpy(name_, kSocketName, sizeof(name_) - 1);
}

CLogSocket::CLogSocket(const CLogSocket& other)
    : COsSocket(other),
      pending_(nullptr),
      pendingLength_(0),
      pendingStart_(0),
      pendingCapacity_(0),
      refused_(false) {
  std::memcpy(name_, other.name_, sizeof(name_));
}

CLogSocket& CLogSocket::operator=(const CLogSocket& other) {
  if (this != &other) {
    COsSocket::operator=(other);
    std::memcpy(name_, other.name_, sizeof(name_));
    DropPending();
    refused_ = false;
  }
  return *this;
}

CLogSocket::~CLogSocket() { DropPending(); }

int CLogSocket::ConnectToLogServer(CLogSettings* settings) {
  if (settings == nullptr) return -99999;
  char* host = nullptr;
  try {
    const char* ip = settings->LogServerIP();
    COsString::Copy(ip != nullptr ? ip : "localhost", &host);
    const unsigned short port = static_cast<unsigned short>(
        static_cast<unsigned int>(settings->LogServerPort()) & 0xFFFFu);
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      // A failed Create leaves no socket, so IsReady below reports failure
      // and the attempt counts as failed.
      if (!Create(0, kSendBuffer, 0) || !SetBlocking(false)) ShutDown();
      // Non-blocking: the connection completes later, IsReady tells.
      Connect(host, port);
      if (IsReady(kConnectWaitMs, 2) > 0) {
        COsString::Release(&host);
        return 0;
      }
      ShutDown();
      COsThread::Sleep(kConnectPauseMs);
    }
  } catch (...) {
  }
  ShutDown();
  COsString::Release(&host);
  return -99999;
}

unsigned int CLogSocket::SendData(const char* data, unsigned int length) {
  return static_cast<unsigned int>(
      SendWithTimeout(data, length, kSendTimeoutMs, 0));
}

unsigned int CLogSocket::RecvData(char** frame) {
  if (frame == nullptr) return 0;
  unsigned int size = 0;
  try {
    // Bytes left behind an earlier frame are served first.
    if (pendingLength_ > 0 && IsDataCompleted(nullptr, 0, frame, size)) {
      return size;
    }
    if (refused_) return 0;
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
      if (refused_) return 0;
    }
  } catch (...) {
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
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(header) + 4 * index;
  return (static_cast<unsigned int>(p[0]) << 24) |
         (static_cast<unsigned int>(p[1]) << 16) |
         (static_cast<unsigned int>(p[2]) << 8) | static_cast<unsigned int>(p[3]);
}

bool CLogSocket::IsDataCompleted(const char* data, unsigned int length,
                                 char** frame, unsigned int& size) {
  refused_ = false;
  if (data != nullptr && length > 0) {
    if (length > ~pendingLength_) {
      DropPending();
      refused_ = true;
      return false;
    }
    const unsigned int needed = pendingLength_ + length;
    if (needed > pendingCapacity_ - pendingStart_) {
      if (needed <= pendingCapacity_) {
        std::memmove(pending_, pending_ + pendingStart_, pendingLength_);
      } else {
        unsigned int capacity = pendingCapacity_ < 256 ? 256 : pendingCapacity_;
        while (capacity < needed) {
          capacity = capacity > 0x7FFFFFFFu ? needed : capacity * 2;
        }
        char* grown = new char[capacity];
        if (pendingLength_ > 0) {
          std::memcpy(grown, pending_ + pendingStart_, pendingLength_);
        }
        delete[] pending_;
        pending_ = grown;
        pendingCapacity_ = capacity;
      }
      pendingStart_ = 0;
    }
    std::memcpy(pending_ + pendingStart_ + pendingLength_, data, length);
    pendingLength_ = needed;
  }
  if (pendingLength_ < 4) return false;
  const char* head = pending_ + pendingStart_;
  const unsigned int payload = HeaderWord(head, 0);
  // The bound also keeps payload + 12 within 32 bits.
  if (payload > kMaxPayload) {
    DropPending();
    refused_ = true;
    return false;
  }
  const unsigned int frameSize = payload + kHeaderSize;
  if (pendingLength_ < frameSize) return false;
  char* block = new char[frameSize + 1];
  std::memcpy(block, head, frameSize);
  block[frameSize] = '\0';
  if (frame != nullptr) {
    delete[] *frame;
    *frame = block;
  } else {
    delete[] block;
  }
  pendingLength_ -= frameSize;
  pendingStart_ += frameSize;
  if (pendingLength_ == 0) {
    pendingStart_ = 0;
    if (pendingCapacity_ > kKeepCapacity) DropPending();
  }
  size = frameSize;
  return true;
}

void CLogSocket::DropPending() {
  delete[] pending_;
  pending_ = nullptr;
  pendingLength_ = 0;
  pendingStart_ = 0;
  pendingCapacity_ = 0;
}
