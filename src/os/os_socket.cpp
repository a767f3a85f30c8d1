#include "norvlogger/os_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  if (now >= deadline) return 0;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
          .count();
  // Round up so that a wait never ends just before its deadline.
  if (ms < INT_MAX) ++ms;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` until `deadline`: above 0 with `*revents` set, 0 on
// time-out, below 0 on error.
int PollUntil(int fd, short events, Clock::time_point deadline,
              short* revents) {
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r > 0) {
      *revents = p.revents;
      return 1;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

void SetBufferSize(int fd, int option, unsigned int size) {
  if (size == 0) return;
  int value = size > static_cast<unsigned int>(INT_MAX)
                  ? INT_MAX
                  : static_cast<int>(size);
  // The kernel clamps the size to its limits; a refusal keeps its default.
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

// A connected socket has no pending error and a peer.
bool IsConnected(int fd) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
      error != 0) {
    return false;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) ==
         0;
}

}  // namespace

COsSocket::COsSocket()
    : fd_(-1),
      created_(false),
      blocking_(true),
      sendBuffer_(0),
      receiveBuffer_(0) {}

COsSocket::COsSocket(const COsSocket& other)
    : fd_(-1),
      created_(other.created_),
      blocking_(other.blocking_),
      sendBuffer_(other.sendBuffer_),
      receiveBuffer_(other.receiveBuffer_) {}

COsSocket& COsSocket::operator=(const COsSocket& other) {
  if (this != &other) {
    ShutDown();
    created_ = other.created_;
    blocking_ = other.blocking_;
    sendBuffer_ = other.sendBuffer_;
    receiveBuffer_ = other.receiveBuffer_;
  }
  return *this;
}

COsSocket::~COsSocket() { ShutDown(); }

bool COsSocket::Create(int type, unsigned int sendBuffer,
                       unsigned int receiveBuffer) {
  ShutDown();
  if (type != 0) return false;
  created_ = true;
  blocking_ = true;
  sendBuffer_ = sendBuffer;
  receiveBuffer_ = receiveBuffer;
  return true;
}

bool COsSocket::SetBlocking(bool blocking) {
  if (!created_) return false;
  blocking_ = blocking;
  if (fd_ >= 0) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
  }
  return true;
}

bool COsSocket::Connect(const char* host, unsigned short port) {
  if (!created_ || host == nullptr || *host == '\0') return false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr) {
    return false;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking_ ? 0 : SOCK_NONBLOCK);
    int fd = ::socket(a->ai_family, type, a->ai_protocol);
    if (fd < 0) continue;
    SetBufferSize(fd, SO_SNDBUF, sendBuffer_);
    SetBufferSize(fd, SO_RCVBUF, receiveBuffer_);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // An interrupted blocking connect goes on in the background, as a
    // non-blocking one does; IsReady tells how it ended.
    if (r == 0 || errno == EINPROGRESS || errno == EINTR) {
      fd_ = fd;
      break;
    }
    // Refused at once (loopback): the next address may answer.
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return fd_ >= 0;
}

int COsSocket::IsReady(unsigned int timeoutMs, int status) {
  if (fd_ < 0) return -1;
  short events =
      status == 1 ? POLLIN : (status == 2 ? POLLOUT : (POLLIN | POLLOUT));
  short revents = 0;
  int r =
      PollUntil(fd_, events,
                Clock::now() + std::chrono::milliseconds(timeoutMs), &revents);
  if (r <= 0) return r;
  if (revents & POLLNVAL) return -1;
  // A connection that failed polls as ready (with an error) and so counts
  // only when SO_ERROR is clear and a peer is known.
  return IsConnected(fd_) ? 1 : -1;
}

int COsSocket::SendWithTimeout(const char* data, unsigned int length,
                               unsigned int timeoutMs, int flags) {
  (void)flags;
  if (fd_ < 0 || (data == nullptr && length > 0)) return -1;
  if (length > static_cast<unsigned int>(INT_MAX)) return -1;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned int sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL: a closed peer must give an error, never SIGPIPE.
    ssize_t n =
        ::send(fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<unsigned int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      short revents = 0;
      int r = PollUntil(fd_, POLLOUT, deadline, &revents);
      if (r <= 0) return -1;
      if (revents & (POLLERR | POLLNVAL)) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<int>(length);
}

int COsSocket::ReceiveWithTimeout(char* buffer, unsigned int size,
                                  unsigned int timeoutMs, int flags) {
  (void)flags;
  if (fd_ < 0 || buffer == nullptr) return -1;
  if (size == 0) return 0;
  if (size > static_cast<unsigned int>(INT_MAX)) size = INT_MAX;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    short revents = 0;
    int r = PollUntil(fd_, POLLIN, deadline, &revents);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (revents & POLLNVAL) return -1;
  }
}

void COsSocket::ShutDown() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  fd_ = -1;
  created_ = false;
}

bool COsSocket::IsOpen() const { return fd_ >= 0; }
