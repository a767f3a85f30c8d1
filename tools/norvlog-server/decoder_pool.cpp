#include "norvlog-server/decoder_pool.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace norvserver {

void Wake(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

CDecoderPool::CDecoderPool(int threads, bool json, int wakeFd)
    : json_(json), wakeFd_(wakeFd) {
  // The threads inherit the mask, so SIGINT and SIGTERM always reach the
  // poll thread's signalfd and never end the process.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        try {
          Work();
        } catch (...) {
        }
      });
    }
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    Stop();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

CDecoderPool::~CDecoderPool() { Stop(); }

void CDecoderPool::Submit(FrameRun* run) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(run);
  }
  ready_.notify_one();
}

void CDecoderPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void CDecoderPool::Work() {
  for (;;) {
    FrameRun* run = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      run = queue_.front();
      queue_.pop_front();
    }
    DecodeRun(*run, json_);
    // The poll thread may release the run as soon as it sees the flag.
    run->done.store(true, std::memory_order_release);
    Wake(wakeFd_);
  }
}

}  // namespace norvserver
