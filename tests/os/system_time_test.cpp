/*
 * Checks COsSystemTime against the C library and kernel clocks. Live readings cannot be compared
 * with fixed values, so they are bracketed between two readings of the system clock or compared
 * with the reading before. The calendar conversions are then tested with fixed epoch values, for
 * which the test sets the process's time zone to UTC.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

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
    // Seconds and milliseconds are joined into one number, so a step from 10 s 999 ms (10999) to
    // 11 s 0 ms (11000) counts as forward, although the milliseconds field fell.
    long long a =
        COsSystemTime::ToEpochSeconds(last) * 1000 + last.wMilliseconds;
    long long b = COsSystemTime::ToEpochSeconds(t) * 1000 + t.wMilliseconds;
    ASSERT_LE(a, b);
    last = t;
  }
}

long long ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// NowNs may read the time-stamp counter against an anchor renewed every
// 50 ms: across its set-up and several renewals, on several threads, it
// keeps to the system clock read around it.
TEST(OsSystemTimeTest, NowNsKeepsToTheSystemClockAcrossItsAnchors) {
  // One tenth of a millisecond, in nanoseconds.
  const long long kSlackNs = 100000;
  std::vector<long long> worst(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < worst.size(); ++t) {
    threads.emplace_back([&worst, t, kSlackNs] {
      // Runs for 300 ms, long enough for several of the 50 ms renewals.
      const long long end = ClockNs(CLOCK_MONOTONIC) + 300000000LL;
      long long last = 0;
      while (ClockNs(CLOCK_MONOTONIC) < end) {
        const long long before = ClockNs(CLOCK_REALTIME);
        const long long now = COsSystemTime::NowNs();
        const long long after = ClockNs(CLOCK_REALTIME);
        // Stays 0 while the reading lies between the two clock readings; otherwise it is the
        // distance to the nearer one. With before at 1000 and now at 900 it is 100.
        long long off = 0;
        if (now < before) off = before - now;
        if (now > after) off = now - after;
        // Within a thread the readings go on, give or take the slack.
        if (last - now > off) off = last - now;
        // Each thread writes only its own element, and the vector is read after the joins, so no
        // lock is needed.
        worst[t] = std::max(worst[t], off);
        last = now;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (long long w : worst) EXPECT_LE(w, kSlackNs);
}

TEST(OsSystemTimeTest, AddSecondsAcrossDaysMonthsAndYears) {
  // The expected fields below are UTC, and tzset makes the C library take up the new zone. The
  // setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  COsSystemTime* time = COsSystemTime::CreateInstance();
  ASSERT_NE(time, nullptr);
  long long now = COsSystemTime::ToEpochSeconds(time->Time());
  // AddSeconds returns a new stamp and leaves the instance's own time alone: the checks below read
  // Time() again and still find it one day later.
  _STSystemTime back = time->AddSeconds(-86400);
  EXPECT_EQ(COsSystemTime::ToEpochSeconds(back), now - 86400);
  EXPECT_EQ(back.wMilliseconds, time->Time().wMilliseconds);
  // Adding 6 modulo 7 goes back one weekday without a negative number: 0 becomes 6.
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
    // For the first case 1704067199 + 1 is midnight of 1 January 2024. The milliseconds are passed
    // separately and must come through unchanged, and converting back must give the same second.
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
  // Freeing null is allowed.
  COsSystemTime::FreeInstance(nullptr);
}

}  // namespace
