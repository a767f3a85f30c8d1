// A loopback TCP listener for tests: records the bytes of every connection
// it accepts, or holds connections open without reading them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/log_socket.h"

namespace norvtest {

struct Frame {
  unsigned int type = 0;
  unsigned int reserved = 0;
  std::string payload;
};

// Cuts `bytes` into frames; a trailing partial frame is left out.
inline std::vector<Frame> SplitFrames(const std::string& bytes) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (bytes.size() - at >= CLogSocket::kHeaderSize) {
    const char* head = bytes.data() + at;
    unsigned int length = CLogSocket::HeaderWord(head, 0);
    if (bytes.size() - at - CLogSocket::kHeaderSize < length) break;
    Frame frame;
    frame.type = CLogSocket::HeaderWord(head, 1);
    frame.reserved = CLogSocket::HeaderWord(head, 2);
    frame.payload.assign(head + CLogSocket::kHeaderSize, length);
    frames.push_back(frame);
    at += CLogSocket::kHeaderSize + length;
  }
  return frames;
}

inline std::string HeartbeatBytes() {
  return std::string("\0\0\0\x01\0\0\0\0\0\0\0\0\x07", 13);
}

class FrameListener {
 public:
  enum Mode {
    kRecord,  // read every connection to its end
    kHold,    // accept and never read (small receive buffer)
  };

  // `port` 0 picks a free one.
  explicit FrameListener(Mode mode = kRecord, int port = 0) : mode_(mode) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (mode_ == kHold) {
      // Inherited by accepted sockets: the window stays small, so a large
      // frame cannot vanish into kernel buffers.
      int small = 4096;
      ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listenFd_, 128);
    socklen_t length = sizeof(address);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }

  ~FrameListener() {
    stop_.store(true);
    thread_.join();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) ::close(peer.fd);
    }
    ::close(listenFd_);
  }

  int Port() const { return port_; }

  // The bytes received on each connection so far, in order of accepting;
  // with `finishedOnly`, of the connections that the peer has closed.
  std::vector<std::string> Connections(bool finishedOnly = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Peer& peer : peers_) {
      if (!finishedOnly || peer.fd < 0) out.push_back(peer.bytes);
    }
    return out;
  }

  // Closed connections whose bytes are not exactly one heartbeat.
  std::vector<std::string> DataConnections() {
    std::vector<std::string> out;
    for (const std::string& bytes : Connections(true)) {
      if (bytes != HeartbeatBytes() && !bytes.empty()) out.push_back(bytes);
    }
    return out;
  }

  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
  }

  // Connections the peer has closed (read to their end).
  size_t Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Peer& peer : peers_) count += peer.fd < 0 ? 1 : 0;
    return count;
  }

 private:
  struct Peer {
    int fd = -1;
    std::string bytes;
  };

  void Loop() {
    char buffer[65536];
    while (!stop_.load()) {
      std::vector<pollfd> fds;
      fds.push_back({listenFd_, POLLIN, 0});
      std::vector<size_t> index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ == kRecord) {
          for (size_t i = 0; i < peers_.size(); ++i) {
            if (peers_[i].fd < 0) continue;
            fds.push_back({peers_[i].fd, POLLIN, 0});
            index.push_back(i);
          }
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          Peer peer;
          peer.fd = fd;
          peers_.push_back(peer);
        }
      }
      for (size_t k = 0; k < index.size(); ++k) {
        if (fds[k + 1].revents == 0) continue;
        ssize_t n = ::recv(fds[k + 1].fd, buffer, sizeof(buffer), 0);
        std::lock_guard<std::mutex> lock(mutex_);
        Peer& peer = peers_[index[k]];
        if (n > 0) {
          peer.bytes.append(buffer, static_cast<size_t>(n));
        } else {
          ::close(peer.fd);
          peer.fd = -1;
        }
      }
    }
  }

  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Peer> peers_;
  std::thread thread_;
};

// A loopback port on which nothing listens (connections are refused).
inline int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace norvtest
