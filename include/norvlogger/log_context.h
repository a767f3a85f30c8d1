// A named object that owns one thread running its MainLoop while its running
// flag is set.
#pragma once

#include <atomic>
#include <string>

#include "norvlogger/export.h"
#include "norvlogger/log_base.h"
#include "norvlogger/log_thread.h"

// Start, Stop and the destructor are called by one owner in turn, never on
// the context's own thread (Stop waits, without a limit, for MainLoop to
// return). MainLoop tests the running flag after every pause and every piece
// of work. A class that overrides MainLoop calls Stop in its own destructor:
// the base destructor also waits, but by then the derived part is gone.
class NORVLOGGER_API CLogContext : public CLogBase {
 public:
  static const unsigned int kIdSize = 80;

  explicit CLogContext(const char* id);
  // Stops the thread (waiting for MainLoop) and releases it.
  ~CLogContext() override;

  virtual int Start();
  virtual int Stop();
  virtual bool IsRunning();
  std::string ID() const { return std::string(id_); }

 protected:
  virtual void MainLoop();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  void SetRunning(bool running) {
    running_.store(running, std::memory_order_release);
  }
  // Ends and releases the context thread (waits as Stop does).
  void ReleaseThread();

  CLogThread* contextThread_;
  char id_[kIdSize];
  std::atomic<bool> running_;
};
