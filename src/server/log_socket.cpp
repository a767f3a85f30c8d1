#include "norvlogger/log_socket.h"

#include <cstring>

namespace {
const char kSocketName[] = "NorvLogger.CLogSocket";
}  // namespace

CLogSocket::CLogSocket() : COsSocket(), pending_(nullptr), pendingLength_(0) {
  std::memset(name_, 0, sizeof(name_));
  std::strncpy(name_, kSocketName, sizeof(name_) - 1);
}

CLogSocket::CLogSocket(const CLogSocket& other)
    : COsSocket(other), pending_(nullptr), pendingLength_(0) {
  std::memcpy(name_, other.name_, sizeof(name_));
}

CLogSocket& CLogSocket::operator=(const CLogSocket& other) {
  if (this != &other) {
    COsSocket::operator=(other);
    std::memcpy(name_, other.name_, sizeof(name_));
    delete[] pending_;
    pending_ = nullptr;
    pendingLength_ = 0;
  }
  return *this;
}

CLogSocket::~CLogSocket() { delete[] pending_; }

int CLogSocket::ConnectToLogServer(CLogSettings*) { return -99999; }

unsigned int CLogSocket::SendData(const char*, unsigned int) {
  return static_cast<unsigned int>(-1);
}

unsigned int CLogSocket::RecvData(char**) { return 0; }

void CLogSocket::PutHeader(char* out, unsigned int payloadLength,
                           unsigned int frameType) {
  const unsigned int words[3] = {payloadLength, frameType, 0};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) {
      out[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFF);
    }
  }
}

bool CLogSocket::IsDataCompleted(const char*, unsigned int, char**,
                                 unsigned int&) {
  return false;
}
