// A plain TCP client on loopback for the server tests.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace norvtest {

// A blocking loopback client with bounded waits (10 s per receive and
// send), for tests that speak to a server byte by byte.
class Client {
 public:
  explicit Client(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    Connect(reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  // Connects to `address`, IPv4 or IPv6.
  Client(const sockaddr* address, socklen_t length) {
    Connect(address, length);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (connected_ && done < bytes.size()) {
      ssize_t n =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return connected_;
  }
  // True once the peer's kernel holds every byte sent (nothing left
  // unacknowledged in the send queue), waiting with a bound.
  bool Delivered() {
    return norvtest::WaitFor([this] { return Unsent() == 0; });
  }
  // Bytes in the send queue the peer's kernel has not taken; -1 unknown.
  int Unsent() const {
    int unsent = -1;
    return ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
  }
  // Half-closes the connection after the last frame and waits (10 s at
  // most) for the server to close it, discarding what it sends: true for
  // an orderly close, which confirms that everything sent is stored; false
  // for a reset, an error or no close in time.
  bool Finish() { return HalfClose() && WaitForClose(); }
  // Ends the sending side: the server reads to this end.
  bool HalfClose() { return connected_ && ::shutdown(fd_, SHUT_WR) == 0; }
  // Waits for the server's close after HalfClose, as Finish does.
  bool WaitForClose() {
    char bytes[256];
    for (;;) {
      ssize_t n = ::recv(fd_, bytes, sizeof(bytes), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0;
    }
  }
  // True when the server closed the connection (end of stream or reset).
  bool ClosedByServer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True when the server reset the connection: it confirmed nothing.
  bool ResetByServer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n < 0 && errno == ECONNRESET;
  }
  int Port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  }

 private:
  void Connect(const sockaddr* address, socklen_t length) {
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    connected_ = ::connect(fd_, address, length) == 0;
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace norvtest
