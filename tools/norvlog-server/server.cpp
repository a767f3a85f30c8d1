#include "norvlog-server/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace norvserver {
namespace {

const char kProgram[] = "norvlog-server";
// Reads per connection and wake-up, so one busy client cannot starve others.
const int kReadsPerWake = 8;
const size_t kMaxConnections = 1024;
// A run handed to one decoder: enough frames to make the hand-over cheap,
// few enough that the decoders share a burst.
const size_t kRunFrames = 256;
const size_t kRunBytes = 256 * 1024;
// Received frames not yet written, per connection and in all. Above either
// bound a connection is not read, so TCP holds its client back; nothing
// accepted is dropped.
const size_t kMaxQueuedPerConnection = 4 * 1024 * 1024;
const size_t kMaxQueuedTotal = 32 * 1024 * 1024;
// With decoder threads, cut frames wait this long for more of their
// connection before a decoder is woken for them: waking a thread per frame
// costs more than decoding it.
const std::chrono::microseconds kRunDelay(1000);
// While the relay's spool is full, how often the loop looks again; and how
// long the relay may go on sending after a stop.
const long long kRelayCheckNs = 20 * 1000 * 1000;
const std::chrono::milliseconds kRelayStopGrace(2000);

// The numeric address and port of `peer`; left as they are when unknown.
void PeerName(const sockaddr_storage& peer, socklen_t length,
              std::string& address, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host,
                    sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    address = host;
    port = std::atoi(service);
  }
}

}  // namespace

CServer::CServer(const Options& options)
    : options_(options), output_(options.dir, options.print) {
  if (options.threads > 1) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
    pool_ = std::make_unique<CDecoderPool>(options.threads, options.json,
                                           wakeFd_);
  }
  if (options.relay) {
    RelayOptions relay = options.relayOptions;
    relay.spoolDir = options.dir + "/" + kSpoolDirName;
    relay_ = std::make_unique<CRelay>(relay);
    std::string error;
    if (!relay_->Start(error)) throw std::runtime_error(error);
  }
}

CServer::~CServer() {
  // The decoders end before the runs and connections they point to.
  pool_.reset();
  for (auto& c : connections_) ::close(c->fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool CServer::Listen() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail("sigprocmask");
  signalFd_ = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) return Fail("signalfd");
  ::signal(SIGPIPE, SIG_IGN);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(options_.bind.c_str(), options_.port.c_str(), &hints,
                        &list);
  if (r != 0 || list == nullptr) {
    std::fprintf(stderr, "%s: cannot resolve %s: %s\n", kProgram,
                 options_.bind.c_str(), gai_strerror(r));
    return false;
  }
  for (addrinfo* a = list; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family,
                      a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        ::listen(fd, SOMAXCONN) == 0) {
      listenFd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  if (listenFd_ < 0) return Fail("bind");

  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length);
  std::string address;
  int port = 0;
  PeerName(local, length, address, port);
  if (local.ss_family == AF_INET6) address = "[" + address + "]";
  std::printf("listening on %s:%d\n", address.c_str(), port);
  std::fflush(stdout);
  return true;
}

void CServer::Run() {
  bool stopping = false;
  std::vector<pollfd> fds;
  while (!stopping) {
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({listenFd_,
                   static_cast<short>(connections_.size() < kMaxConnections
                                          ? POLLIN
                                          : 0),
                   0});
    // Without a pool the slot holds -1, which poll skips.
    fds.push_back({wakeFd_, POLLIN, 0});
    // A connection over its bound is left out, not just without POLLIN:
    // a hang-up would otherwise wake the loop again and again. A full relay
    // spool holds every client back.
    const bool relayFull = relay_ && relay_->Full();
    for (auto& c : connections_) {
      fds.push_back({Readable(*c) && !relayFull ? c->fd : -1, POLLIN, 0});
    }
    timespec wait{};
    const timespec* limit = nullptr;
    long long due = NanosUntilDue();
    if (relayFull && (due < 0 || due > kRelayCheckNs)) due = kRelayCheckNs;
    if (due >= 0) {
      wait.tv_sec = static_cast<time_t>(due / 1000000000);
      wait.tv_nsec = static_cast<long>(due % 1000000000);
      limit = &wait;
    }
    int r = ::ppoll(fds.data(), fds.size(), limit, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
      break;
    }
    if (r > 0) {
      if (fds[0].revents != 0) stopping = true;
      if (fds[2].revents != 0) CommitFinished();
      // Connections first: their slots in `fds` stay valid until accepted
      // ones are added.
      for (size_t i = 0; i < connections_.size(); ++i) {
        if (fds[i + 3].revents != 0) {
          Serve(*connections_[i], kReadsPerWake, false);
        }
      }
    }
    DispatchDue(false);
    CloseFinished();
    if (r > 0 && fds[1].revents != 0) Accept();
    output_.Flush();
  }
  Drain();
  output_.CloseAll();
  if (relay_) relay_->Stop(kRelayStopGrace);
}

bool CServer::Feed(Connection& c, const char* data, unsigned int length) {
  if (c.refused || c.inputRefused) return false;
  char* frame = nullptr;
  unsigned int size = 0;
  try {
    while (!c.refused && c.cutter.Next(data, length, &frame, size)) {
      data = nullptr;
      length = 0;
      AddFrame(c, frame, size);
    }
    if (c.cutter.Refused()) c.inputRefused = true;
    if (!pool_ && c.open) Dispatch(c);
  } catch (...) {
    c.inputRefused = true;
  }
  delete[] frame;
  Settle(c);
  return !c.refused && !c.inputRefused;
}

bool CServer::Fail(const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what, std::strerror(errno));
  return false;
}

void CServer::Accept() {
  while (connections_.size() < kMaxConnections) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    PeerName(peer, length, connection->address, connection->port);
    connections_.push_back(std::move(connection));
    ++stats_.connections;
  }
}

// Reads at most `reads` chunks while `c` is within its bounds and hands
// them to Feed. Once the connection has nothing waiting, `draining` ends
// its input; otherwise that only ends this call.
void CServer::Serve(Connection& c, int reads, bool draining) {
  for (int n = 0; n < reads && c.reading && !OverBound(c); ++n) {
    ssize_t got = ::recv(c.fd, buffer_, sizeof(buffer_), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !draining) return;
      c.reading = false;
      return;
    }
    if (got == 0 || !Feed(c, buffer_, static_cast<unsigned int>(got))) {
      c.reading = false;
    }
  }
}

bool CServer::OverBound(const Connection& c) const {
  return c.queuedBytes >= kMaxQueuedPerConnection ||
         queuedTotal_ >= kMaxQueuedTotal;
}

bool CServer::Readable(const Connection& c) const {
  return c.reading && !OverBound(c);
}

// Appends a frame (`size` bytes and the zero byte after them) to the
// connection's open run; a full run is handed over at once.
void CServer::AddFrame(Connection& c, const char* frame, unsigned int size) {
  if (!c.open) {
    c.open = std::make_unique<FrameRun>();
    c.open->connection = &c;
    c.open->fromAddress = c.address;
    c.open->fromPort = c.port;
    c.open->relayFacility = relay_ ? options_.relayOptions.facility : -1;
    if (pool_) c.openSince = std::chrono::steady_clock::now();
  }
  FrameRun& run = *c.open;
  run.data.append(frame, static_cast<size_t>(size) + 1);
  run.sizes.push_back(size);
  run.bytes += static_cast<size_t>(size) + 1;
  c.queuedBytes += static_cast<size_t>(size) + 1;
  queuedTotal_ += static_cast<size_t>(size) + 1;
  if (run.sizes.size() >= kRunFrames || run.bytes >= kRunBytes) Dispatch(c);
}

// Decodes and writes the open run at once, or queues it for the decoders;
// in both cases runs are written in the order they were cut.
void CServer::Dispatch(Connection& c) {
  std::unique_ptr<FrameRun> run = std::move(c.open);
  ++c.runsInFlight;
  if (!pool_) {
    DecodeRun(*run, options_.json);
    Commit(*run);
    return;
  }
  FrameRun* queued = run.get();
  inFlight_.push_back(std::move(run));
  try {
    pool_->Submit(queued);
  } catch (...) {
    DecodeRun(*queued, options_.json);
    queued->done.store(true, std::memory_order_release);
    Wake(wakeFd_);
  }
}

// Hands over the open runs that waited kRunDelay or whose connection is
// no longer read; with `all`, every open run.
void CServer::DispatchDue(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& c : connections_) {
    if (c->open && (all || !c->reading || now - c->openSince >= kRunDelay)) {
      Dispatch(*c);
      Settle(*c);
    }
  }
}

// Nanoseconds until the next open run is due; -1 when none is open.
long long CServer::NanosUntilDue() const {
  long long least = -1;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : connections_) {
    if (!c->open) continue;
    long long left = 0;
    if (c->reading) {
      left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 c->openSince + kRunDelay - now)
                 .count();
      if (left < 0) left = 0;
    }
    if (least < 0 || left < least) least = left;
  }
  return least;
}

// Writes the decoded runs at the head of the sequence, stopping at the
// first one still being decoded.
void CServer::CommitFinished() {
  if (wakeFd_ >= 0) {
    uint64_t count = 0;
    // Cleared before looking, so a run finished meanwhile wakes us again.
    while (::read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
  }
  while (!inFlight_.empty() &&
         inFlight_.front()->done.load(std::memory_order_acquire)) {
    Commit(*inFlight_.front());
    inFlight_.pop_front();
  }
}

void CServer::Commit(const FrameRun& run) {
  Connection& c = *run.connection;
  c.queuedBytes -= run.bytes;
  queuedTotal_ -= run.bytes;
  --c.runsInFlight;
  // Frames after a refused one are dropped, also in later runs.
  if (c.refused) return;
  for (const Segment& segment : run.segments) output_.Add(segment);
  if (relay_) relay_->Add(run.relayRecords, run.relayCount);
  stats_.heartbeats += run.heartbeats;
  stats_.messages += run.messages;
  stats_.settings += run.settings;
  if (run.refused) {
    c.refused = true;
    c.reading = false;
    ++stats_.refused;
  }
  Settle(c);
}

// A stream refused by the framing counts once the frames cut before the
// refusal are written, and only when none of them was refused.
void CServer::Settle(Connection& c) {
  if (c.inputRefused && !c.refused && c.runsInFlight == 0 && !c.open) {
    c.refused = true;
    ++stats_.refused;
  }
}

// Closes the connections whose input ended and whose runs are written.
void CServer::CloseFinished() {
  size_t kept = 0;
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = *connections_[i];
    if (!c.reading && c.runsInFlight == 0 && !c.open) {
      ::close(c.fd);
      continue;
    }
    if (kept != i) connections_[kept] = std::move(connections_[i]);
    ++kept;
  }
  connections_.resize(kept);
}

// After a stop: what the peers sent before it is read out, decoded and
// written, also on connections that the kernel completed but the loop had
// not taken yet. A connection over its bound waits for its runs.
void CServer::Drain() {
  Accept();
  for (;;) {
    CommitFinished();
    bool served = false;
    for (auto& c : connections_) {
      if (!Readable(*c)) continue;
      Serve(*c, kReadsPerWake, true);
      served = true;
    }
    DispatchDue(true);
    CloseFinished();
    if (connections_.empty() && inFlight_.empty()) return;
    if (!served && wakeFd_ >= 0) {
      pollfd wake{wakeFd_, POLLIN, 0};
      ::poll(&wake, 1, 1000);
    }
  }
}

}  // namespace norvserver
