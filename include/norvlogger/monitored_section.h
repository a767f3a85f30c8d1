// A lock that the thread holding it may enter again (each Enter needs its
// Leave), as the platform's critical sections are.
#pragma once

#include <mutex>

#include "norvlogger/export.h"

class NORVLOGGER_API CMonitoredSection {
 public:
  CMonitoredSection();
  ~CMonitoredSection();
  CMonitoredSection(const CMonitoredSection&) = delete;
  CMonitoredSection& operator=(const CMonitoredSection&) = delete;

  // Blocks until the calling thread holds the section.
  void Enter();
  // Releases one Enter (or successful TryEnter) of the calling thread.
  void Leave();
  // Takes the section when that is possible at once; never waits.
  bool TryEnter();

 private:
  std::recursive_mutex mutex_;
};
