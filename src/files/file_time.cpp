/*
 * Orders system times field by field through one shared key, and file entries by last write time
 * on top of that.
 */
#include <tuple>

#include "norvlogger/file_time_comp_greater.h"
#include "norvlogger/os_types.h"

namespace {
// The day of the week never counts: it follows from the date.
auto Key(const _STSystemTime& t) {
  // The tuple holds references into `t`, so it must not outlive it. The year decides first:
  // January 31 sorts before February 1 because the month differs before the day is reached.
  return std::tie(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                  t.wMilliseconds);
}
}  // namespace

bool _STSystemTime::operator==(const _STSystemTime& other) const {
  return Key(*this) == Key(other);
}

bool _STSystemTime::operator<(const _STSystemTime& other) const {
  return Key(*this) < Key(other);
}

bool _STSystemTime::operator>(const _STSystemTime& other) const {
  return Key(other) < Key(*this);
}

bool _STSystemTime::operator<=(const _STSystemTime& other) const {
  return !(Key(other) < Key(*this));
}

bool _STSystemTime::operator>=(const _STSystemTime& other) const {
  return !(Key(*this) < Key(other));
}

bool FileTimeCompGreater::operator()(const _S_FileData& a,
                                     const _S_FileData& b) const {
  // Equal times give false both ways, as sorting requires; a sort puts the newest first.
  return a.lastWriteTime > b.lastWriteTime;
}
