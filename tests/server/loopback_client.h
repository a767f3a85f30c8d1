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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address)) == 0;
  }
  ~Client() { ::close(fd_); }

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
  // True when the server closed the connection (end of stream or reset).
  bool ClosedByServer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int Port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace norvtest
