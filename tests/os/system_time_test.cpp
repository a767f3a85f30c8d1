#include <gtest/gtest.h>
#include <time.h>

#include "os/os_system_time.h"

namespace {

TEST(OsSystemTimeTest, NowMatchesTheCalendar) {
  time_t before = time(nullptr);
  _STSystemTime now = COsSystemTime::GetSystemTime();
  time_t after = time(nullptr);
  long long seconds = COsSystemTime::ToEpochSeconds(now);
  EXPECT_GE(seconds, static_cast<long long>(before));
  EXPECT_LE(seconds, static_cast<long long>(after));
  tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(now.wYear, local.tm_year + 1900);
  EXPECT_GE(now.wMonth, 1);
  EXPECT_LE(now.wMonth, 12);
  EXPECT_GE(now.wDay, 1);
  EXPECT_LE(now.wDay, 31);
  EXPECT_LE(now.wDayOfWeek, 6);
  EXPECT_LE(now.wHour, 23);
  EXPECT_LE(now.wMinute, 59);
  EXPECT_LE(now.wSecond, 59);
  EXPECT_LE(now.wMilliseconds, 999);
}

TEST(OsSystemTimeTest, StampsNeverGoBackWithinAThread) {
  _STSystemTime last = COsSystemTime::GetSystemTime();
  for (int i = 0; i < 20000; ++i) {
    _STSystemTime t = COsSystemTime::GetSystemTime();
    long long a =
        COsSystemTime::ToEpochSeconds(last) * 1000 + last.wMilliseconds;
    long long b = COsSystemTime::ToEpochSeconds(t) * 1000 + t.wMilliseconds;
    ASSERT_LE(a, b);
    last = t;
  }
}

TEST(OsSystemTimeTest, AddSecondsAcrossDaysMonthsAndYears) {
  setenv("TZ", "UTC", 1);
  tzset();
  COsSystemTime* time = COsSystemTime::CreateInstance();
  ASSERT_NE(time, nullptr);
  long long now = COsSystemTime::ToEpochSeconds(time->Time());
  _STSystemTime back = time->AddSeconds(-86400);
  EXPECT_EQ(COsSystemTime::ToEpochSeconds(back), now - 86400);
  EXPECT_EQ(back.wMilliseconds, time->Time().wMilliseconds);
  EXPECT_EQ(back.wDayOfWeek, (time->Time().wDayOfWeek + 6) % 7);
  COsSystemTime::FreeInstance(time);

  const struct {
    long long epoch;
    long long add;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {1704067199, 1, 2024, 1, 1, 0, 0, 0},      // New Year
      {1709164800, 86400, 2024, 3, 1, 0, 0, 0},  // 29 February
      {1704067200, -1, 2023, 12, 31, 23, 59, 59},
      {1704067200, 30 * 86400LL, 2024, 1, 31, 0, 0, 0},
  };
  for (const auto& c : cases) {
    _STSystemTime t = COsSystemTime::FromEpochSeconds(c.epoch + c.add, 5);
    EXPECT_EQ(t.wYear, c.year);
    EXPECT_EQ(t.wMonth, c.month);
    EXPECT_EQ(t.wDay, c.day);
    EXPECT_EQ(t.wHour, c.hour);
    EXPECT_EQ(t.wMinute, c.minute);
    EXPECT_EQ(t.wSecond, c.second);
    EXPECT_EQ(t.wMilliseconds, 5);
    EXPECT_EQ(COsSystemTime::ToEpochSeconds(t), c.epoch + c.add);
  }
  COsSystemTime::FreeInstance(nullptr);
}

}  // namespace
