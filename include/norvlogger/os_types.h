// Plain records of the OS layer: a calendar time and a directory entry.
#pragma once

#include <cstdint>
#include <string>

#include "norvlogger/export.h"

// A local calendar time with milliseconds. The comparisons order two times by
// year, month, day, hour, minute, second and milliseconds; the day of the
// week never counts.
struct NORVLOGGER_API _STSystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;

  _STSystemTime();
  _STSystemTime(const _STSystemTime& other);
  _STSystemTime& operator=(const _STSystemTime& other);

  bool operator==(const _STSystemTime& other) const;
  bool operator<(const _STSystemTime& other) const;
  bool operator>(const _STSystemTime& other) const;
  bool operator<=(const _STSystemTime& other) const;
  bool operator>=(const _STSystemTime& other) const;
};

// One directory entry as the directory enumeration reports it. `path` is the
// directory given to the enumeration joined with the entry's name, so it
// opens the entry from the current directory.
struct _S_FileData {
  std::string path;
  bool isDirectory = false;
  _STSystemTime creationTime;
  _STSystemTime lastAccessTime;
  _STSystemTime lastWriteTime;
};
