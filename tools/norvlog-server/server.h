// norvlog-server's poll loop: it accepts connections, reads them, cuts the
// byte stream into frames and hands runs of frames to the decoders (or
// decodes them itself with one thread), then writes the decoded runs in the
// order they were cut, so each connection's lines keep the order of its
// frames. One thread runs Listen, Run and Feed; only the decoders of the
// pool run beside it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "norvlog-server/decoder_pool.h"
#include "norvlog-server/frame_decoder.h"
#include "norvlog-server/output_files.h"
#include "norvlog-server/relay.h"
#include "server/frame_cutter.h"

namespace norvserver {

// The most decoder threads the command line allows.
constexpr int kMaxThreads = 64;

struct Options {
  std::string port = "8005";
  std::string bind = "127.0.0.1";
  std::string dir = "ServerLog";
  bool print = false;
  bool json = false;
  bool stats = false;
  // Decoder threads; 1 decodes on the poll thread.
  int threads = 1;
  // --relay: every message also goes to relayOptions' receiver (the spool
  // directory is set by the server).
  bool relay = false;
  RelayOptions relayOptions;
};

struct Stats {
  unsigned long long connections = 0;
  unsigned long long heartbeats = 0;
  unsigned long long messages = 0;
  unsigned long long settings = 0;
  unsigned long long refused = 0;
};

// One client connection. Decoders see only copies of its address and port;
// everything here belongs to the poll thread.
struct Connection {
  int fd = -1;
  std::string address;
  int port = 0;
  CFrameCutter cutter;
  // False once the input ended, failed or was refused.
  bool reading = true;
  // The framing refused the stream; counted once the runs before are in.
  bool inputRefused = false;
  // Counted as refused: nothing more of it is written.
  bool refused = false;
  size_t queuedBytes = 0;
  size_t runsInFlight = 0;
  // Frames cut but not yet handed to the decoders, and since when.
  std::unique_ptr<FrameRun> open;
  std::chrono::steady_clock::time_point openSince;
};

class CServer {
 public:
  // Writes below `options.dir`, which exists. Throws when the decoder pool
  // or the relay cannot be made.
  explicit CServer(const Options& options);
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Blocks SIGINT and SIGTERM for a signalfd, listens and prints
  // "listening on ADDR:PORT". False, with a message on standard error, when
  // it cannot.
  bool Listen();
  // Serves until SIGINT or SIGTERM, then writes everything received.
  void Run();

  const Stats& Counts() const { return stats_; }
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
  void Accept();
  void Serve(Connection& c, int reads, bool draining);
  bool OverBound(const Connection& c) const;
  bool Readable(const Connection& c) const;
  void AddFrame(Connection& c, const char* frame, unsigned int size);
  void Dispatch(Connection& c);
  void DispatchDue(bool all);
  long long NanosUntilDue() const;
  void CommitFinished();
  void Commit(const FrameRun& run);
  void Settle(Connection& c);
  void CloseFinished();
  void Drain();

  Options options_;
  COutputFiles output_;
  int listenFd_ = -1;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  // Runs handed to the decoders, in the order they were cut.
  std::deque<std::unique_ptr<FrameRun>> inFlight_;
  size_t queuedTotal_ = 0;
  Stats stats_;
  char buffer_[kReadChunk];
  std::unique_ptr<CRelay> relay_;
  // Last: its threads end before anything they point to goes.
  std::unique_ptr<CDecoderPool> pool_;
};

}  // namespace norvserver
