// The order of calendar times and the newest-first comparator.
#include "norvlogger/file_time_comp_greater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "norvlogger/os_types.h"

namespace {

// The day of the week comes last and is taken as given, not derived from the date, so a case can
// vary it alone. Nothing is range-checked, which lets the year 65535 through.
_STSystemTime Time(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                   uint16_t minute, uint16_t second, uint16_t ms,
                   uint16_t dayOfWeek = 0) {
  _STSystemTime t;
  t.wYear = year;
  t.wMonth = month;
  t.wDayOfWeek = dayOfWeek;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = ms;
  return t;
}

struct OrderCase {
  const char* what;
  _STSystemTime a;
  _STSystemTime b;
  int order;  // below 0: a earlier; 0: equal; above 0: a later
};

TEST(SystemTimeOrderTest, ComparisonsAgreeWithTheOrder) {
  // Most pairs set a higher field against lower ones: 2023-12-31 23:59:59.999 has the larger
  // month, day and time, yet must come before 2024-01-01 00:00:00.000. The year 65535 would be -1
  // as a signed 16-bit number and sort before year 1.
  const OrderCase cases[] = {
      {"equal", Time(2024, 3, 5, 9, 7, 9, 42), Time(2024, 3, 5, 9, 7, 9, 42), 0},
      {"one ms later", Time(2024, 3, 5, 9, 7, 9, 43),
       Time(2024, 3, 5, 9, 7, 9, 42), 1},
      {"only the day of week differs", Time(2024, 3, 5, 9, 7, 9, 42, 2),
       Time(2024, 3, 5, 9, 7, 9, 42, 6), 0},
      {"year dominates", Time(2023, 12, 31, 23, 59, 59, 999),
       Time(2024, 1, 1, 0, 0, 0, 0), -1},
      {"month before day", Time(2024, 2, 28, 0, 0, 0, 0),
       Time(2024, 1, 31, 0, 0, 0, 0), 1},
      {"day before hour", Time(2024, 3, 4, 23, 0, 0, 0),
       Time(2024, 3, 5, 0, 0, 0, 0), -1},
      {"hour before minute", Time(2024, 3, 5, 10, 0, 0, 0),
       Time(2024, 3, 5, 9, 59, 59, 999), 1},
      {"second before ms", Time(2024, 3, 5, 9, 7, 8, 999),
       Time(2024, 3, 5, 9, 7, 9, 0), -1},
      {"large values are unsigned", Time(65535, 1, 1, 0, 0, 0, 0),
       Time(1, 1, 1, 0, 0, 0, 0), 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing each result with the sign of `order` also checks when an operator must be false:
    // for equal times <= and >= hold, < and > do not.
    EXPECT_EQ(c.a == c.b, c.order == 0);
    EXPECT_EQ(c.a < c.b, c.order < 0);
    EXPECT_EQ(c.a > c.b, c.order > 0);
    EXPECT_EQ(c.a <= c.b, c.order <= 0);
    EXPECT_EQ(c.a >= c.b, c.order >= 0);
    // And the same pair the other way round.
    EXPECT_EQ(c.b < c.a, c.order > 0);
    EXPECT_EQ(c.b >= c.a, c.order <= 0);
  }
}

_S_FileData Entry(const char* path, const _STSystemTime& written) {
  _S_FileData entry;
  entry.path = path;
  entry.lastWriteTime = written;
  return entry;
}

// std::sort needs a strict order, so the comparator must return false both ways for equal times.
// Here the times differ only in the day of the week (1 and 4), which must not count.
TEST(FileTimeCompGreaterTest, SortsNewestFirstAndEqualTimesAreNotGreater) {
  FileTimeCompGreater greater;
  const _S_FileData a = Entry("a.log", Time(2024, 3, 5, 9, 0, 0, 0, 1));
  const _S_FileData same = Entry("b.log", Time(2024, 3, 5, 9, 0, 0, 0, 4));
  EXPECT_FALSE(greater(a, same));
  EXPECT_FALSE(greater(same, a));

  // The newest entry starts in the middle and is only 1 ms later than "mid.log", so sorting by day
  // alone could not guarantee this order.
  std::vector<_S_FileData> entries = {
      Entry("old.log", Time(2024, 3, 1, 0, 0, 0, 0)),
      Entry("new.log", Time(2024, 3, 5, 0, 0, 0, 1)),
      Entry("mid.log", Time(2024, 3, 5, 0, 0, 0, 0)),
  };
  std::sort(entries.begin(), entries.end(), greater);
  EXPECT_EQ(entries[0].path, "new.log");
  EXPECT_EQ(entries[1].path, "mid.log");
  EXPECT_EQ(entries[2].path, "old.log");
}

}  // namespace
