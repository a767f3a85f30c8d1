#include "norvlogger/os_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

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
      receiveBuffer_(0),
      nextAddress_(0),
      peerClosed_(false) {}

COsSocket::COsSocket(const COsSocket& other)
    : fd_(-1),
      created_(other.created_),
      blocking_(other.blocking_),
      sendBuffer_(other.sendBuffer_),
      receiveBuffer_(other.receiveBuffer_),
      nextAddress_(0),
      peerClosed_(false) {}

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
  return ConnectToAny(&host, 1, port);
}

bool COsSocket::ConnectToAny(const char* const* hosts, unsigned int count,
                             unsigned short port) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  addresses_.clear();
  nextAddress_ = 0;
  peerClosed_ = false;
  if (!created_ || hosts == nullptr) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  try {
    for (unsigned int i = 0; i < count; ++i) {
      const char* host = hosts[i];
      if (host == nullptr || *host == '\0') continue;
      addrinfo* list = nullptr;
      if (::getaddrinfo(host, service, &hints, &list) != 0) continue;
      for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        addresses_.emplace_back(reinterpret_cast<const char*>(a->ai_addr),
                                a->ai_addrlen);
      }
      ::freeaddrinfo(list);
    }
  } catch (...) {
    addresses_.clear();
    return false;
  }
  return StartNextAddress();
}

bool COsSocket::StartNextAddress() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  while (nextAddress_ < addresses_.size()) {
    const std::string& address = addresses_[nextAddress_++];
    const sockaddr* raw = reinterpret_cast<const sockaddr*>(address.data());
    int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking_ ? 0 : SOCK_NONBLOCK);
    int fd = ::socket(raw->sa_family, type, IPPROTO_TCP);
    if (fd < 0) continue;
    SetBufferSize(fd, SO_SNDBUF, sendBuffer_);
    SetBufferSize(fd, SO_RCVBUF, receiveBuffer_);
    int r = ::connect(fd, raw, static_cast<socklen_t>(address.size()));
    // An interrupted blocking connect goes on in the background, as a
    // non-blocking one does; IsReady tells how it ended.
    if (r == 0 || errno == EINPROGRESS || errno == EINTR) {
      fd_ = fd;
      return true;
    }
    // Refused at once (loopback): the next address may answer.
    ::close(fd);
  }
  addresses_.clear();
  return false;
}

int COsSocket::IsReady(unsigned int timeoutMs, int status) {
  if (fd_ < 0) return -1;
  short events =
      status == 1 ? POLLIN : (status == 2 ? POLLOUT : (POLLIN | POLLOUT));
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // While addresses are left, this one gets its share of the wait.
    const size_t left = addresses_.size() - nextAddress_;
    Clock::time_point until = deadline;
    if (left > 0) {
      until = Clock::now() + (deadline - Clock::now()) / (left + 1);
    }
    short revents = 0;
    int r = PollUntil(fd_, events, until, &revents);
    bool failed = r < 0 || (r > 0 && (revents & POLLNVAL) != 0);
    // A connection that failed polls as ready (with an error) and so counts
    // only when SO_ERROR is clear and a peer is known.
    if (r > 0 && !failed) {
      if (IsConnected(fd_)) {
        addresses_.clear();
        nextAddress_ = 0;
        return 1;
      }
      failed = true;
    }
    if (r == 0 && Clock::now() >= deadline) return 0;
    if (left == 0) return failed ? -1 : 0;
    // This address failed or had its share: the next one, same deadline.
    if (!StartNextAddress()) return -1;
  }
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
      if (r == 0) return -2;
      if (r < 0) return -1;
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

bool COsSocket::ShutDownSending() {
  if (fd_ < 0) return false;
  peerClosed_ = false;
  return ::shutdown(fd_, SHUT_WR) == 0;
}

int COsSocket::AwaitPeerClose(unsigned int timeoutMs) {
  if (fd_ < 0) return -1;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMs);
  char sink[4096];
  while (!peerClosed_) {
    // What the peer sends is read and dropped: unread input would turn
    // our close into a reset of its side.
    ssize_t n = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT);
    if (n > 0) {
      // A peer that sends on and on does not hold us past the deadline.
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (n == 0) {
      peerClosed_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    short revents = 0;
    int r = PollUntil(fd_, POLLIN, deadline, &revents);
    if (r < 0 || (r > 0 && (revents & POLLNVAL) != 0)) return -1;
    if (r == 0) return 0;
  }
  // The peer's end of stream alone proves little: bytes that reached it
  // after it closed are answered with a reset. Only once our own end of
  // stream is acknowledged (the connection fully closed) without an error
  // did every byte reach it before it closed.
  for (;;) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      return -1;
    }
    if (info.tcpi_state == TCP_CLOSE) {
      int error = 0;
      socklen_t errorLength = sizeof(error);
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
        return -1;
      }
      return error == 0 ? 1 : -1;
    }
    if (Clock::now() >= deadline) return 0;
    // The acknowledgement follows within a round trip; poll has no event
    // for it, as the socket already reads as closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void COsSocket::Abort() {
  if (fd_ >= 0) {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    // Closed at once: a shutdown first would end the stream in order.
    ::close(fd_);
    fd_ = -1;
  }
  ShutDown();
}

void COsSocket::ShutDown() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  fd_ = -1;
  created_ = false;
  addresses_.clear();
  nextAddress_ = 0;
  peerClosed_ = false;
}

bool COsSocket::IsOpen() const { return fd_ >= 0; }
