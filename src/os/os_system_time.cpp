#include "os/os_system_time.h"

#include <time.h>

#include "os/os_tsc_clock.h"

namespace {

_STSystemTime FromTm(const tm& t, int milliseconds) {
  _STSystemTime s;
  s.wYear = static_cast<uint16_t>(t.tm_year + 1900);
  s.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
  s.wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
  s.wDay = static_cast<uint16_t>(t.tm_mday);
  s.wHour = static_cast<uint16_t>(t.tm_hour);
  s.wMinute = static_cast<uint16_t>(t.tm_min);
  s.wSecond = static_cast<uint16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
  s.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return s;
}

void Now(long long& seconds, int& milliseconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = static_cast<long long>(ts.tv_sec);
  milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
}

struct TimeCache {
  long long seconds = -1;
  _STSystemTime time;
};

// Out of line, so that the thread's storage is looked up once per call (in
// a shared library each access would be a call).
__attribute__((noinline)) TimeCache& ThreadTimeCache() {
  thread_local TimeCache cache;
  return cache;
}

}  // namespace

long long COsSystemTime::NowNs() { return norvos::TscRealtimeNs(); }

_STSystemTime COsSystemTime::GetSystemTime() {
  // localtime_r costs far more than a time stamp may; the calendar fields
  // only change once a second.
  TimeCache& cache = ThreadTimeCache();
  long long seconds = 0;
  int milliseconds = 0;
  Now(seconds, milliseconds);
  if (seconds != cache.seconds) {
    cache.time = FromEpochSeconds(seconds, 0);
    cache.seconds = seconds;
  }
  _STSystemTime result = cache.time;
  result.wMilliseconds = static_cast<uint16_t>(milliseconds);
  return result;
}

COsSystemTime::COsSystemTime() : epochSeconds_(0), milliseconds_(0) {
  Now(epochSeconds_, milliseconds_);
  time_ = FromEpochSeconds(epochSeconds_, milliseconds_);
}

COsSystemTime* COsSystemTime::CreateInstance() {
  try {
    return new COsSystemTime();
  } catch (...) {
    return nullptr;
  }
}

void COsSystemTime::FreeInstance(COsSystemTime* time) { delete time; }

_STSystemTime COsSystemTime::AddSeconds(long long seconds) const {
  return FromEpochSeconds(epochSeconds_ + seconds, milliseconds_);
}

long long COsSystemTime::ToEpochSeconds(const _STSystemTime& time) {
  tm t{};
  t.tm_year = static_cast<int>(time.wYear) - 1900;
  t.tm_mon = static_cast<int>(time.wMonth) - 1;
  t.tm_mday = time.wDay;
  t.tm_hour = time.wHour;
  t.tm_min = time.wMinute;
  t.tm_sec = time.wSecond;
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}

_STSystemTime COsSystemTime::FromEpochSeconds(long long seconds,
                                              int milliseconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return _STSystemTime();
  // A year the record cannot hold would wrap around: the earliest record
  // (all zero) and the latest one stand in for it.
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 1) return _STSystemTime();
  if (year > 65535) {
    _STSystemTime latest;
    latest.wYear = 65535;
    latest.wMonth = 12;
    latest.wDay = 31;
    latest.wHour = 23;
    latest.wMinute = 59;
    latest.wSecond = 59;
    latest.wMilliseconds = 999;
    return latest;
  }
  if (milliseconds < 0) milliseconds = 0;
  if (milliseconds > 999) milliseconds = 999;
  return FromTm(local, milliseconds);
}
