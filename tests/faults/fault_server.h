// A log server for tests that misbehaves on request: it stops listening
// (taking what the kernel queued first, or resetting it) and listens again
// on the same port, closes connections after K reads or K frames (with a
// reset if asked), accepts and closes at once, accepts and never reads,
// sends a greeting and reads late, never accepts (so that the kernel's
// accept queue fills), or sends garbage back. It cuts the stream with the
// library's own framing and keeps the text of every message frame that it
// received whole. A connection it closes in order has been read to its end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/log_object_message.h"
#include "norvlogger/log_socket.h"
#include "support/temp_dir.h"

namespace norvtest {

class FaultServer {
 public:
  // What the server does to connections; a plan applies to the connections
  // accepted while it is set, and neverRead to every connection.
  struct Plan {
    int closeAfterReads = 0;     // close after this many reads; 0: never
    int faultyConnections = -1;  // how many connections get the fault; -1: all
    bool reset = false;          // close with SO_LINGER 0, which sends RST
    bool closeAtAccept = false;  // close as soon as accepted
    bool neverRead = false;      // accept and leave unread
    bool garbage = false;        // answer every read with bytes of no frame
    unsigned int readSize = 16384;  // bytes asked for by one read
    int resetAfterFrames = 0;    // reset after this many frames; 0: never
    std::string greeting;        // sent as soon as accepted
    int readDelayMs = 0;         // reading starts this long after accepting
    bool neverAccept = false;    // leave connections in the accept queue
  };

  struct Counts {
    long connections = 0;
    long faultClosed = 0;  // connections closed by the plan
    long heartbeats = 0;
    long settings = 0;
    long messages = 0;
    long partialFrames = 0;  // connections that ended inside a frame
  };

  FaultServer() = default;
  ~FaultServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    for (auto& c : connections_) close(c->fd);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Listens on 127.0.0.1 at a free port, with an accept queue of
  // `backlog`, and starts serving.
  bool Start(int backlog = 64) {
    backlog_ = backlog;
    if (!Listen()) return false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  int Port() const { return port_; }

  void SetPlan(const Plan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = plan;
    faultsLeft_ = plan.faultyConnections;
  }

  // Takes every connection that the kernel has completed (unless
  // `resetQueued`: the kernel resets them with the socket), then closes the
  // listening socket; the open connections are read on until they close.
  // Returns once done.
  void StopListening(bool resetQueued = false) {
    resetQueued_ = resetQueued;
    SetListening(false);
  }
  // Listens again on the same port; false when the port could not be bound.
  bool StartListening() {
    SetListening(true);
    return listening_.load();
  }

  // Ends neverRead: every connection, the held ones too, is read from now.
  void ReadAgain() {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_.neverRead = false;
    for (auto& c : connections_) c->plan.neverRead = false;
  }

  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  Counts GetCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  size_t OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
  }
  // Waits up to `timeout` until the peers have closed every connection and
  // the server has read all they sent.
  bool Drained(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return OpenConnections() == 0; }, timeout);
  }

 private:
  // The library's frame cutter, reached through its protected member.
  struct Reader : CLogSocket {
    bool Next(const char* data, unsigned int length, char** frame,
              unsigned int& size) {
      return IsDataCompleted(data, length, frame, size);
    }
  };
  struct Connection {
    int fd = -1;
    int reads = 0;
    int frames = 0;
    Plan plan;
    Reader reader;
    std::chrono::steady_clock::time_point readFrom;
  };

  bool Listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port_));
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, backlog_) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd);
      return false;
    }
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    listening_ = true;
    return true;
  }

  // Asks the loop to open or close the listening socket and waits until it
  // has.
  void SetListening(bool on) {
    wantListening_ = on;
    const long request = ++requested_;
    WaitFor([&] { return applied_.load() >= request; },
            std::chrono::seconds(10));
  }

  void Loop() {
    std::vector<pollfd> fds;
    while (!stop_) {
      const long request = requested_.load();
      if (applied_.load() != request) {
        ApplyListening();
        applied_ = request;
      }
      fds.clear();
      bool accepting = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting = !plan_.neverAccept;
      }
      fds.push_back({accepting ? listenFd_ : -1,
                     static_cast<short>(listenFd_ >= 0 ? POLLIN : 0), 0});
      std::vector<Connection*> polled;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) {
          if (c->plan.neverRead || now < c->readFrom) continue;
          fds.push_back({c->fd, POLLIN, 0});
          polled.push_back(c.get());
        }
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents != 0) Accept();
      std::vector<Connection*> closing;
      for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 1].revents != 0 && !Serve(*polled[i])) {
          closing.push_back(polled[i]);
        }
      }
      for (Connection* c : closing) Close(c, false);
    }
  }

  void ApplyListening() {
    if (!wantListening_.load() && listenFd_ >= 0) {
      // What the kernel already accepted would be reset with the socket.
      if (!resetQueued_.load()) Accept();
      close(listenFd_);
      listenFd_ = -1;
      listening_ = false;
    } else if (wantListening_.load() && listenFd_ < 0) {
      Listen();
    }
  }

  void Accept() {
    for (;;) {
      int fd =
          accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.connections;
      c->plan = plan_;
      if (plan_.closeAtAccept && TakeFault()) {
        ++counts_.faultClosed;
        CloseFd(fd, plan_.reset);
        continue;
      }
      c->readFrom = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(plan_.readDelayMs);
      if (!plan_.greeting.empty()) {
        send(fd, plan_.greeting.data(), plan_.greeting.size(),
             MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      connections_.push_back(std::move(c));
    }
  }

  // Reads once and handles the complete frames. False when the connection
  // is to be closed: the peer closed it, or the plan says so.
  bool Serve(Connection& c) {
    char buffer[16384];
    const size_t want = std::min<size_t>(sizeof(buffer), c.plan.readSize);
    ssize_t got = recv(c.fd, buffer, want > 0 ? want : 1, 0);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return false;
    ++c.reads;
    const char* data = buffer;
    unsigned int length = static_cast<unsigned int>(got);
    char* frame = nullptr;
    unsigned int size = 0;
    while (c.reader.Next(data, length, &frame, size)) {
      data = nullptr;
      length = 0;
      Handle(frame, size);
      if (c.plan.resetAfterFrames > 0 &&
          ++c.frames >= c.plan.resetAfterFrames) {
        bool fault = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          fault = TakeFault();
        }
        if (fault) {
          delete[] frame;
          c.plan.reset = true;
          Close(&c, true);  // `c` is gone now
          return true;
        }
      }
    }
    delete[] frame;
    if (c.plan.garbage) {
      static const char kGarbage[] = "\xff\xff\xff\xf0garbage, not a frame";
      send(c.fd, kGarbage, sizeof(kGarbage), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (c.plan.closeAfterReads > 0 && c.reads >= c.plan.closeAfterReads) {
      bool fault = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fault = TakeFault();
      }
      if (fault) {
        Close(&c, true);  // `c` is gone now
        return true;
      }
    }
    return true;
  }

  // Whether one more fault is due; counts it. Under mutex_.
  bool TakeFault() {
    if (faultsLeft_ == 0) return false;
    if (faultsLeft_ > 0) --faultsLeft_;
    return true;
  }

  void Handle(const char* frame, unsigned int size) {
    const unsigned int type = CLogSocket::HeaderWord(frame, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == LOGFRAME_HEARTBEAT) {
      ++counts_.heartbeats;
    } else if (type == LOGFRAME_SETTINGS) {
      ++counts_.settings;
    } else if (type == LOGFRAME_MESSAGE && size > CLogSocket::kHeaderSize) {
      CLogObjectMessage message;
      message.DeSerializeFromMemory(frame + CLogSocket::kHeaderSize);
      ++counts_.messages;
      messages_.push_back(message.LogMesssage() ? message.LogMesssage() : "");
    }
  }

  void Close(Connection* c, bool byFault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (byFault) ++counts_.faultClosed;
    if (c->reader.PendingLength() > 0) ++counts_.partialFrames;
    CloseFd(c->fd, byFault && c->plan.reset);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == c) {
        connections_.erase(it);
        break;
      }
    }
  }

  static void CloseFd(int fd, bool reset) {
    if (reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close(fd);
  }

  int port_ = 0;
  int backlog_ = 64;
  int listenFd_ = -1;
  std::atomic<bool> resetQueued_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> wantListening_{true};
  std::atomic<bool> listening_{false};
  std::atomic<long> requested_{0};
  std::atomic<long> applied_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  Plan plan_;
  int faultsLeft_ = -1;  // faults still due; -1: no limit
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::string> messages_;
  Counts counts_;
};

}  // namespace norvtest
