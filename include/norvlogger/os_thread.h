// A named thread object whose body is a virtual member.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "norvlogger/export.h"

// Start runs Run() on a new thread; IsRunning is true from Start until Run
// has returned. The object is never destroyed while its thread is joinable:
// the destructor joins, so an owner stops the body (its own flag) first.
// Start, Finish and the destructor are called by one owner thread in turn.
class NORVLOGGER_API COsThread {
 public:
  explicit COsThread(const char* name);
  virtual ~COsThread();
  COsThread(const COsThread&) = delete;
  COsThread& operator=(const COsThread&) = delete;

  // Called on the thread after Run() has returned. Does nothing here.
  virtual void OnClose();

  // Starts the body on a new thread (joining an earlier, ended one first).
  // False when the thread could not be made or is still running.
  bool Start();
  bool IsRunning() const;
  // Waits at most `ms` for the body to return, then joins. True when the
  // thread has ended (or never ran); false when it is still running.
  bool Finish(unsigned int ms);
  const char* Name() const;

  static void Sleep(unsigned int ms);
  // The kernel's id of the calling thread.
  static long long GetCurrentThreadId();

 protected:
  // The thread body; its result is the thread's exit code.
  virtual int Run() = 0;

 private:
  void Trampoline();

  std::string name_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};
