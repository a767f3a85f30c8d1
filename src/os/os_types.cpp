/*
 * Gives the system time record an all-zero start, so unset fields read as zero, and memberwise
 * copying.
 */
#include "norvlogger/os_types.h"

_STSystemTime::_STSystemTime()
    : wYear(0),
      wMonth(0),
      wDayOfWeek(0),
      wDay(0),
      wHour(0),
      wMinute(0),
      wSecond(0),
      wMilliseconds(0) {}

_STSystemTime::_STSystemTime(const _STSystemTime& other) = default;

_STSystemTime& _STSystemTime::operator=(const _STSystemTime& other) = default;
