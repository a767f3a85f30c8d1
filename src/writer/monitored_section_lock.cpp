/*
 * Ties entering and leaving a section to an object's lifetime, unconditionally or by a single try.
 */
#include "norvlogger/monitored_section_lock.h"

CMonitoredSectionLock::CMonitoredSectionLock(CMonitoredSection& section)
    : section_(section) {
  section_.Enter();
}

CMonitoredSectionLock::~CMonitoredSectionLock() { section_.Leave(); }

CMonitoredSectionTryLock::CMonitoredSectionTryLock(CMonitoredSection& section)
    : locked_(false), section_(section) {
  locked_ = section_.TryEnter();
}

CMonitoredSectionTryLock::~CMonitoredSectionTryLock() {
  // A failed try made no entry, so there is none to give back.
  if (locked_) section_.Leave();
}
