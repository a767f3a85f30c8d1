/*
 * Runs an object's Run and then OnClose on a std::thread, and lets others wait for its end with a
 * time limit. Start raises the atomic running_ flag, Trampoline drops it as its last act, and
 * IsRunning and Finish read it. An ended body still leaves a thread to join, which Finish, the
 * next Start or the destructor does.
 */
#include "norvlogger/os_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

COsThread::COsThread(const char* name) : name_(name != nullptr ? name : "") {}

COsThread::~COsThread() {
  if (!thread_.joinable()) return;
  // A body that destroys its own thread object cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  try {
    thread_.join();
  } catch (...) {
  }
}

void COsThread::OnClose() {}

bool COsThread::Start() {
  if (running_.load(std::memory_order_acquire)) return false;
  try {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) return false;
      // An ended body leaves its thread joinable, and assigning over a joinable std::thread would
      // end the process.
      thread_.join();
    }
    // Set before the thread exists, so that a body ending at once cannot have its false
    // overwritten.
    running_.store(true, std::memory_order_release);
    thread_ = std::thread(&COsThread::Trampoline, this);
    return true;
  } catch (...) {
    running_.store(false, std::memory_order_release);
    return false;
  }
}

bool COsThread::IsRunning() const {
  return running_.load(std::memory_order_acquire);
}

bool COsThread::Finish(unsigned int ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(ms);
  while (running_.load(std::memory_order_acquire)) {
    Clock::time_point now = Clock::now();
    // With ms 0 a running body gives false without any sleep.
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(
        deadline - now, std::chrono::milliseconds(1)));
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    try {
      thread_.join();
    } catch (...) {
    }
  }
  return true;
}

const char* COsThread::Name() const { return name_.c_str(); }

void COsThread::Sleep(unsigned int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long long COsThread::GetCurrentThreadId() {
  thread_local const long long id = static_cast<long long>(syscall(SYS_gettid));
  return id;
}

void COsThread::Trampoline() {
  // No exception may leave a thread: it would end the process.
  try {
    Run();
  } catch (...) {
  }
  try {
    OnClose();
  } catch (...) {
  }
  running_.store(false, std::memory_order_release);
}
