// Local time with milliseconds.
#pragma once

#include "norvlogger/os_types.h"

class COsSystemTime {
 public:
  // The current local time. Thread safe and cheap: the calendar fields are
  // worked out once per second and per thread.
  static _STSystemTime GetSystemTime();
  // Nanoseconds since the epoch now, from the clock GetSystemTime reads
  // (through the time-stamp counter where it serves: a setting of the clock
  // shows within 50 ms).
  static long long NowNs();
  // A time object holding the current time; FreeInstance releases it.
  static COsSystemTime* CreateInstance();
  static void FreeInstance(COsSystemTime* time);

  // The held time moved by `seconds` (local calendar).
  _STSystemTime AddSeconds(long long seconds) const;
  const _STSystemTime& Time() const { return time_; }

  // Conversions between a time and seconds since the epoch (local time).
  static long long ToEpochSeconds(const _STSystemTime& time);
  static _STSystemTime FromEpochSeconds(long long seconds, int milliseconds);

 private:
  COsSystemTime();
  _STSystemTime time_;
  long long epochSeconds_;
  int milliseconds_;
};
