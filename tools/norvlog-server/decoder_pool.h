// A fixed set of decoder threads. Submit (poll thread only) queues a run;
// a free decoder decodes it, sets its `done` flag and wakes the poll thread
// through an eventfd. Runs finish in any order; the poll thread keeps them
// in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "norvlog-server/frame_decoder.h"

namespace norvserver {

// Counts one finished run on the eventfd `fd`, waking the poll thread.
void Wake(int fd);

class CDecoderPool {
 public:
  // Starts `threads` decoders with every signal blocked, so SIGINT and
  // SIGTERM reach the poll thread. Throws when a thread cannot be made.
  CDecoderPool(int threads, bool json, int wakeFd);
  // Ends the threads; runs still queued stay undecoded.
  ~CDecoderPool();
  CDecoderPool(const CDecoderPool&) = delete;
  CDecoderPool& operator=(const CDecoderPool&) = delete;

  // Queues `run`, which must live until its `done` flag is set or the pool
  // is destroyed. May throw std::bad_alloc.
  void Submit(FrameRun* run);

 private:
  void Stop();
  void Work();

  bool json_;
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FrameRun*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norvserver
