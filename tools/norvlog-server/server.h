// norvlog-server's poll loop: it accepts connections, reads them, cuts the
// byte stream into frames and hands runs of frames to the decoders (or
// decodes them itself with one thread), then writes each connection's runs
// in the order they were cut, so its lines keep the order of its frames;
// the runs of different connections are written as each is ready. A
// connection is closed in order only once it was read to its end and all
// its lines were written: that close tells its client that all it sent is
// stored. Any other end (a refused frame, a failed write, an idle or slow
// peer, a stop that found it still sending) is a reset. One thread runs
// Listen, Run and Feed; only the decoders of the pool run beside it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "norvlog-server/decoder_pool.h"
#include "norvlog-server/frame_budget.h"
#include "norvlog-server/frame_decoder.h"
#include "norvlog-server/output_files.h"
#include "norvlog-server/relay.h"
#include "server/frame_cutter.h"

namespace norvserver {

// The most decoder threads the command line allows.
constexpr int kMaxThreads = 64;
// The default of --idle-timeout, in seconds.
constexpr int kDefaultIdleSeconds = 30;

struct Options {
  std::string port = "8005";
  std::string bind = "127.0.0.1";
  std::string dir = "ServerLog";
  bool print = false;
  bool json = false;
  bool stats = false;
  // Decoder threads; 1 decodes on the poll thread.
  int threads = 1;
  // A connection that sends nothing for this long, or takes this long for
  // one large frame, is closed.
  int idleSeconds = kDefaultIdleSeconds;
  // --relay: every message also goes to relayOptions' receiver (the spool
  // directory is set by the server).
  bool relay = false;
  RelayOptions relayOptions;
};

struct Stats {
  unsigned long long connections = 0;
  unsigned long long heartbeats = 0;
  // Messages written to their files.
  unsigned long long messages = 0;
  unsigned long long settings = 0;
  // Connections closed for a frame refused.
  unsigned long long refused = 0;
  // Messages received that could not be written.
  unsigned long long lost = 0;
  // Connections closed idle, or to make room for a new one.
  unsigned long long timeouts = 0;
  // Connections still open when the stop's bound ran out.
  unsigned long long unfinished = 0;
};

using Clock = std::chrono::steady_clock;

// One client connection. Decoders see only copies of its address and port;
// everything here belongs to the poll thread.
struct Connection {
  int fd = -1;
  // Names the connection to the output files.
  unsigned long long id = 0;
  std::string address;
  int port = 0;
  CFrameCutter cutter;
  // False once the input ended, failed or was refused.
  bool reading = true;
  // The framing refused the stream; counted once the runs before are in.
  bool inputRefused = false;
  // Counted as refused: nothing more of it is written.
  bool refused = false;
  // To be closed with a reset: its client must not take what it sent as
  // stored.
  bool abort = false;
  // The cost of its small frames cut and not yet written.
  size_t queuedBytes = 0;
  // The frame being received: the first bytes of its header, its size once
  // they are in (0 before), and the budget granted for it when large.
  char head[4] = {0, 0, 0, 0};
  unsigned int headHave = 0;
  size_t announced = 0;
  size_t granted = 0;
  // Not read at the last look because the budget held it back.
  bool held = false;
  Clock::time_point lastRead;
  Clock::time_point grantedAt;
  // Runs handed to the decoders, in the order they were cut.
  std::deque<std::unique_ptr<FrameRun>> runs;
  // Frames cut but not yet handed to the decoders, and since when.
  std::unique_ptr<FrameRun> open;
  Clock::time_point openSince;
};

class CServer {
 public:
  // Writes below `options.dir`, which exists. Throws when the decoder pool
  // or the relay cannot be made.
  explicit CServer(const Options& options);
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Blocks SIGINT and SIGTERM for a signalfd, listens on every address of
  // the bind option and prints "listening on ADDR:PORT" for each. False,
  // with a message on standard error, when it cannot.
  bool Listen();
  // Serves until SIGINT or SIGTERM. Then it closes the listeners at once,
  // reads each open connection to its end for up to kStopBound (a second
  // signal ends that at once), writes everything read, resets the
  // connections still open and returns.
  void Run();

  Stats Counts() const;
  // Null without --relay.
  const CRelay* Relay() const { return relay_.get(); }

  // Hands `length` bytes received on `c` to its framing and passes every
  // frame they complete on in runs: decoded and written at once without a
  // pool, queued for the decoders with one. False when nothing more is to
  // be read from the connection.
  bool Feed(Connection& c, const char* data, unsigned int length);

 private:
  static const size_t kReadChunk = 64 * 1024;

  bool Fail(const char* what);
  void OnSignal(Clock::time_point now);
  void Accept(int listenFd);
  bool Evict();
  void Serve(Connection& c, int reads);
  bool MayRead(Connection& c);
  void NoteHeader(Connection& c, const char* data, unsigned int length,
                  unsigned int before, bool cut);
  void EndInput(Connection& c, bool abort);
  void Expire(Clock::time_point now);
  void AddFrame(Connection& c, const char* frame, unsigned int size);
  void Dispatch(Connection& c);
  void DispatchDue();
  long long NanosUntilDue(Clock::time_point now) const;
  void CommitFinished();
  void Commit(const FrameRun& run);
  void Settle(Connection& c);
  void AbortFailedOwners();
  void CloseFinished();
  void Close(Connection& c);

  Options options_;
  COutputFiles output_;
  std::vector<int> listenFds_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  size_t slots_ = 0;
  // Out of descriptors with no connection to give way: the listeners are
  // not watched until a connection closes.
  bool acceptStuck_ = false;
  std::chrono::seconds idle_;
  // Set by the first signal: the listeners are closed, and at `stopBy_`
  // the connections still open are reset.
  bool stopping_ = false;
  Clock::time_point stopBy_;
  std::vector<std::unique_ptr<Connection>> connections_;
  unsigned long long nextId_ = 1;
  CFrameBudget budget_;
  Stats stats_;
  std::vector<unsigned long long> failed_;
  char buffer_[kReadChunk];
  std::unique_ptr<CRelay> relay_;
  // Last: its threads end before anything they point to goes.
  std::unique_ptr<CDecoderPool> pool_;
};

}  // namespace norvserver
