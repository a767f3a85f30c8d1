// Holders that take a CMonitoredSection for the lifetime of a local object.
#pragma once

#include "norvlogger/export.h"
#include "norvlogger/monitored_section.h"

class NORVLOGGER_API CMonitoredSectionLock {
 public:
  explicit CMonitoredSectionLock(CMonitoredSection& section);
  ~CMonitoredSectionLock();
  CMonitoredSectionLock(const CMonitoredSectionLock&) = delete;
  CMonitoredSectionLock& operator=(const CMonitoredSectionLock&) = delete;

 private:
  CMonitoredSection& section_;
};

// Takes the section only if that is possible at once; IsLocked tells.
class NORVLOGGER_API CMonitoredSectionTryLock {
 public:
  explicit CMonitoredSectionTryLock(CMonitoredSection& section);
  ~CMonitoredSectionTryLock();
  CMonitoredSectionTryLock(const CMonitoredSectionTryLock&) = delete;
  CMonitoredSectionTryLock& operator=(const CMonitoredSectionTryLock&) =
      delete;

  bool IsLocked() const { return locked_; }

 private:
  bool locked_;
  CMonitoredSection& section_;
};
