#include "norvlog-server/server.h"

#include <netdb.h>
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

#include "norvlog-server/listeners.h"
#include "norvlogger/log_socket.h"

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
// With decoder threads, cut frames wait this long for more of their
// connection before a decoder is woken for them: waking a thread per frame
// costs more than decoding it.
const std::chrono::microseconds kRunDelay(1000);
// After a stop signal, how long the open connections are read towards
// their end. A client half-closes after its last frame, so one that is
// not sending closes within milliseconds; the rest of the bound is for
// hosts in the middle of a batch, and a host that goes on sending past it
// is reset.
const std::chrono::seconds kStopBound(3);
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

// Closes `fd` with a reset: its peer's wait for the close sees an error,
// not an orderly end.
void Reset(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  ::close(fd);
}

long long NanosUntil(Clock::time_point when, Clock::time_point now) {
  const long long left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when - now).count();
  return left < 0 ? 0 : left;
}

}  // namespace

CServer::CServer(const Options& options)
    : options_(options),
      output_(options.dir, options.print),
      slots_(kMaxConnections),
      idle_(options.idleSeconds) {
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
  for (int fd : listenFds_) ::close(fd);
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
  slots_ = ConnectionSlots(kMaxConnections);
  return OpenListeners(options_.bind, options_.port, listenFds_);
}

void CServer::Run() {
  std::vector<pollfd> fds;
  while (!stopping_ || !connections_.empty()) {
    const Clock::time_point now = Clock::now();
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    // Without a pool the slot holds -1, which poll skips.
    fds.push_back({wakeFd_, POLLIN, 0});
    for (int fd : listenFds_) {
      fds.push_back({acceptStuck_ ? -1 : fd, POLLIN, 0});
    }
    const size_t first = fds.size();
    long long wait = NanosUntilDue(now);
    auto until = [&](Clock::time_point when) {
      const long long left = NanosUntil(when, now);
      if (wait < 0 || left < wait) wait = left;
    };
    if (stopping_ && now < stopBy_) until(stopBy_);
    // A connection not read is left out, not just without POLLIN: a
    // hang-up would otherwise wake the loop again and again. A full relay
    // spool holds every client back.
    const bool relayFull = relay_ && relay_->Full();
    if (relayFull) until(now + std::chrono::nanoseconds(kRelayCheckNs));
    for (auto& c : connections_) {
      const bool readable = MayRead(*c) && !relayFull;
      // Held back, it waits on the server, not on its peer.
      c->held = c->reading && !readable;
      if (c->held) c->lastRead = now;
      fds.push_back({readable ? c->fd : -1, POLLIN, 0});
      if (readable) until(c->lastRead + idle_);
      if (c->granted > 0) until(c->grantedAt + idle_);
    }
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(wait / 1000000000);
    limit.tv_nsec = static_cast<long>(wait % 1000000000);
    int r = ::ppoll(fds.data(), fds.size(), wait >= 0 ? &limit : nullptr,
                    nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
      break;
    }
    if (r > 0) {
      if (fds[0].revents != 0) OnSignal(Clock::now());
      if (fds[1].revents != 0) CommitFinished();
      // Connections first: their slots in `fds` stay valid until accepted
      // ones are added.
      for (size_t i = 0; i < connections_.size(); ++i) {
        if (fds[first + i].revents != 0) Serve(*connections_[i], kReadsPerWake);
      }
    }
    Expire(Clock::now());
    DispatchDue();
    for (size_t i = 0; r > 0 && i < listenFds_.size(); ++i) {
      if (fds[2 + i].revents != 0) Accept(listenFds_[i]);
    }
    output_.Flush();
    AbortFailedOwners();
    CloseFinished();
  }
  output_.CloseAll();
  if (relay_) relay_->Stop(kRelayStopGrace);
}

Stats CServer::Counts() const {
  Stats counts = stats_;
  counts.messages = output_.Stored();
  counts.lost = output_.Lost();
  return counts;
}

bool CServer::Feed(Connection& c, const char* data, unsigned int length) {
  if (c.refused || c.inputRefused) return false;
  const unsigned int before = c.cutter.PendingLength();
  const char* const piece = data;
  const unsigned int pieceLength = length;
  char* frame = nullptr;
  unsigned int size = 0;
  bool cut = false;
  try {
    while (!c.refused && c.cutter.Next(data, length, &frame, size)) {
      data = nullptr;
      length = 0;
      cut = true;
      AddFrame(c, frame, size);
    }
    if (c.cutter.Refused()) {
      c.inputRefused = true;
    } else {
      NoteHeader(c, piece, pieceLength, before, cut);
    }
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

// The first signal starts the stop: the listeners close at once, so that
// hosts see a refused connection and write locally. A second one ends the
// reading at once.
void CServer::OnSignal(Clock::time_point now) {
  signalfd_siginfo info;
  int signals = 0;
  while (::read(signalFd_, &info, sizeof(info)) == sizeof(info)) ++signals;
  if (signals == 0) return;
  if (stopping_ || signals > 1) {
    stopping_ = true;
    stopBy_ = now;
  } else {
    stopping_ = true;
    stopBy_ = now + kStopBound;
  }
  for (int fd : listenFds_) ::close(fd);
  listenFds_.clear();
}

void CServer::Accept(int listenFd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Fewer descriptors than slots: as many slots as connections now.
        slots_ = connections_.empty() ? 1 : connections_.size();
        if (Evict()) continue;
        acceptStuck_ = true;
      }
      return;
    }
    if (connections_.size() >= slots_ && !Evict()) {
      // Every connection has frames on the way: this one waits for none.
      Reset(fd);
      continue;
    }
    // Until its lines are written, a connection ends with a reset, also
    // when the process dies: the kernel would otherwise close it in order
    // and the client would count unwritten frames as delivered.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->id = nextId_++;
    connection->lastRead = Clock::now();
    PeerName(peer, length, connection->address, connection->port);
    connections_.push_back(std::move(connection));
    ++stats_.connections;
  }
}

// Makes room for a new connection by resetting the one idle the longest;
// false when each has frames on the way.
bool CServer::Evict() {
  size_t longest = connections_.size();
  for (size_t i = 0; i < connections_.size(); ++i) {
    const Connection& c = *connections_[i];
    if (!c.reading || c.held || !c.runs.empty() || c.open) continue;
    if (longest == connections_.size() ||
        c.lastRead < connections_[longest]->lastRead) {
      longest = i;
    }
  }
  if (longest == connections_.size()) return false;
  ++stats_.timeouts;
  EndInput(*connections_[longest], true);
  Close(*connections_[longest]);
  connections_.erase(connections_.begin() + static_cast<long>(longest));
  return true;
}

// Reads at most `reads` chunks while `c` may be read and hands them to
// Feed, until its input ends or nothing more is waiting.
void CServer::Serve(Connection& c, int reads) {
  for (int n = 0; n < reads && MayRead(c); ++n) {
    ssize_t got = ::recv(c.fd, buffer_, sizeof(buffer_), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) EndInput(c, true);
      return;
    }
    if (got == 0) {
      // The client's end. A frame it left unfinished was not received.
      EndInput(c, c.cutter.PendingLength() > 0);
      return;
    }
    c.lastRead = Clock::now();
    if (!Feed(c, buffer_, static_cast<unsigned int>(got))) {
      EndInput(c, true);
      return;
    }
  }
}

// Whether `c` is to be read now: a granted large frame always is; one that
// is yet to be granted asks the budget; otherwise the small frames' room.
bool CServer::MayRead(Connection& c) {
  if (!c.reading) return false;
  if (c.granted > 0) return true;
  if (CFrameBudget::IsLarge(c.announced)) {
    const size_t cost = CFrameBudget::Cost(c.announced);
    if (!budget_.Ask(c.id, cost)) return false;
    c.granted = cost;
    c.grantedAt = Clock::now();
    return true;
  }
  return budget_.SmallRoom(c.queuedBytes);
}

// Keeps the first bytes of the frame left pending after `length` bytes at
// `data` were fed (`before` pending then; `cut`: frames were cut), so its
// size is known once four of them are in.
void CServer::NoteHeader(Connection& c, const char* data, unsigned int length,
                         unsigned int before, bool cut) {
  const unsigned int pending = c.cutter.PendingLength();
  if (pending == 0 || cut || before == 0) {
    // A new frame: it starts within this piece.
    c.headHave = 0;
    c.announced = 0;
    if (pending == 0 || pending > length) return;
    data += length - pending;
    length = pending;
  }
  while (c.headHave < sizeof(c.head) && length > 0) {
    c.head[c.headHave++] = *data++;
    --length;
  }
  if (c.headHave == sizeof(c.head) && c.announced == 0) {
    c.announced = static_cast<size_t>(CFrameCutter::HeaderWord(c.head, 0)) +
                  CLogSocket::kHeaderSize;
  }
}

// Ends the input of `c`: nothing more is read, a frame left unfinished is
// dropped, and what it held of the budget is given back.
void CServer::EndInput(Connection& c, bool abort) {
  c.reading = false;
  if (abort) c.abort = true;
  c.cutter.Drop();
  c.headHave = 0;
  c.announced = 0;
  budget_.Withdraw(c.id);
  budget_.GiveLarge(c.granted);
  c.granted = 0;
}

// Ends the connections idle for the time-out, or slower than it with one
// large frame, and after the stop's bound every one still read.
void CServer::Expire(Clock::time_point now) {
  const bool late = stopping_ && now >= stopBy_;
  for (auto& c : connections_) {
    if (!c->reading) continue;
    if (late) {
      ++stats_.unfinished;
    } else if ((!c->held && now - c->lastRead >= idle_) ||
               (c->granted > 0 && now - c->grantedAt >= idle_)) {
      ++stats_.timeouts;
    } else {
      continue;
    }
    EndInput(*c, true);
  }
}

// Appends a frame (`size` bytes and the zero byte after them) to the
// connection's open run, counting it against the budget; a full run is
// handed over at once.
void CServer::AddFrame(Connection& c, const char* frame, unsigned int size) {
  if (!c.open) {
    c.open = std::make_unique<FrameRun>();
    c.open->connection = &c;
    c.open->fromAddress = c.address;
    c.open->fromPort = c.port;
    c.open->relayFacility = relay_ ? options_.relayOptions.facility : -1;
    if (pool_) c.openSince = Clock::now();
  }
  FrameRun& run = *c.open;
  run.data.append(frame, static_cast<size_t>(size) + 1);
  run.sizes.push_back(size);
  if (c.granted > 0) {
    // The frame that was granted: the first one cut after the grant.
    run.largeBytes += c.granted;
    c.granted = 0;
  } else if (CFrameBudget::IsLarge(size)) {
    const size_t cost = CFrameBudget::Cost(size);
    budget_.TakeLarge(cost);
    run.largeBytes += cost;
  } else {
    const size_t cost = CFrameBudget::Cost(size);
    budget_.TakeSmall(cost);
    run.bytes += cost;
    c.queuedBytes += cost;
  }
  if (run.sizes.size() >= kRunFrames || run.data.size() >= kRunBytes) {
    Dispatch(c);
  }
}

// Decodes and writes the open run at once, or queues it for the decoders;
// in both cases a connection's runs are written in the order they were cut.
void CServer::Dispatch(Connection& c) {
  std::unique_ptr<FrameRun> run = std::move(c.open);
  if (!pool_) {
    DecodeRun(*run, options_.json);
    Commit(*run);
    return;
  }
  FrameRun* queued = run.get();
  c.runs.push_back(std::move(run));
  try {
    pool_->Submit(queued);
  } catch (...) {
    DecodeRun(*queued, options_.json);
    queued->done.store(true, std::memory_order_release);
    Wake(wakeFd_);
  }
}

// Hands over the open runs that waited kRunDelay or whose connection is
// no longer read.
void CServer::DispatchDue() {
  const auto now = Clock::now();
  for (auto& c : connections_) {
    if (c->open && (!c->reading || now - c->openSince >= kRunDelay)) {
      Dispatch(*c);
      Settle(*c);
    }
  }
}

// Nanoseconds until the next open run is due; -1 when none is open.
long long CServer::NanosUntilDue(Clock::time_point now) const {
  long long least = -1;
  for (const auto& c : connections_) {
    if (!c->open) continue;
    const long long left =
        c->reading ? NanosUntil(c->openSince + kRunDelay, now) : 0;
    if (least < 0 || left < least) least = left;
  }
  return least;
}

// Writes each connection's decoded runs from the head of its sequence,
// up to its first one still being decoded: a slow run holds back only its
// own connection.
void CServer::CommitFinished() {
  if (wakeFd_ >= 0) {
    uint64_t count = 0;
    // Cleared before looking, so a run finished meanwhile wakes us again.
    while (::read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
  }
  for (auto& c : connections_) {
    while (!c->runs.empty() &&
           c->runs.front()->done.load(std::memory_order_acquire)) {
      std::unique_ptr<FrameRun> run = std::move(c->runs.front());
      c->runs.pop_front();
      Commit(*run);
    }
  }
}

void CServer::Commit(const FrameRun& run) {
  Connection& c = *run.connection;
  c.queuedBytes -= run.bytes;
  budget_.GiveSmall(run.bytes);
  budget_.GiveLarge(run.largeBytes);
  // Frames after a refused one are dropped, also in later runs.
  if (c.refused) return;
  for (const Segment& segment : run.segments) output_.Add(segment, c.id);
  if (relay_) relay_->Add(run.relayRecords, run.relayCount);
  stats_.heartbeats += run.heartbeats;
  stats_.settings += run.settings;
  if (run.refused) {
    c.refused = true;
    ++stats_.refused;
    EndInput(c, true);
  }
  Settle(c);
}

// A stream refused by the framing counts once the frames cut before the
// refusal are written, and only when none of them was refused.
void CServer::Settle(Connection& c) {
  if (c.inputRefused && !c.refused && c.runs.empty() && !c.open) {
    c.refused = true;
    c.abort = true;
    ++stats_.refused;
  }
}

// The connections some of whose lines could not be written are reset when
// they close, so their clients keep what they sent.
void CServer::AbortFailedOwners() {
  output_.TakeFailedOwners(failed_);
  for (unsigned long long id : failed_) {
    for (auto& c : connections_) {
      if (c->id == id) c->abort = true;
    }
  }
}

// Closes the connections whose input ended and whose lines are written.
void CServer::CloseFinished() {
  size_t kept = 0;
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = *connections_[i];
    if (!c.reading && c.runs.empty() && !c.open) {
      Close(c);
      continue;
    }
    if (kept != i) connections_[kept] = std::move(connections_[i]);
    ++kept;
  }
  connections_.resize(kept);
}

void CServer::Close(Connection& c) {
  if (c.abort) {
    Reset(c.fd);
  } else {
    // Read to its end and written: now the orderly close confirms it.
    linger orderly{0, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &orderly, sizeof(orderly));
    ::close(c.fd);
  }
  c.fd = -1;
  acceptStuck_ = false;
}

}  // namespace norvserver
