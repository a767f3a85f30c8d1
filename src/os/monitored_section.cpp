/*
 * Forwards entering, trying and leaving to one mutex; a try that throws is reported as not
 * entered.
 */
#include "norvlogger/monitored_section.h"

#include <system_error>

CMonitoredSection::CMonitoredSection() = default;

CMonitoredSection::~CMonitoredSection() = default;

void CMonitoredSection::Enter() { mutex_.lock(); }

void CMonitoredSection::Leave() { mutex_.unlock(); }

bool CMonitoredSection::TryEnter() {
  try {
    return mutex_.try_lock();
  } catch (...) {
    return false;
  }
}
