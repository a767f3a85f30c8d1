#include "os/os_tsc_clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

long long ClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL +
         static_cast<long long>(ts.tv_nsec);
}

#if defined(__x86_64__)

// Counter ticks become nanoseconds as (ticks * mult) >> 32.
const int kShift = 32;
// The counter's rate is measured over at least this long before first use.
const long long kCalibrateNs = 20000000LL;
// The anchor is taken anew after this long: it bounds how late a setting
// of the clock shows and how far a rate error can carry.
const long long kAnchorNs = 50000000LL;

enum Mode : int { kUnknown, kCalibrating, kReady, kUnusable };

// Read by every write, written every 50 ms: its own cache line. The anchor
// is published under a sequence count (odd while it changes).
struct alignas(64) Anchor {
  std::atomic<uint32_t> sequence{0};
  std::atomic<uint64_t> tsc{0};
  std::atomic<long long> ns{0};
  std::atomic<uint64_t> mult{0};
  std::atomic<uint64_t> limit{0};  // ticks the anchor holds for
};

Anchor g_anchor;
std::atomic<int> g_mode{kUnknown};
std::mutex g_anchorMutex;
// Where the rate measurement began: counter and monotonic clock.
uint64_t g_startTsc = 0;
long long g_startMonoNs = 0;

// The kernel keeps time by the counter only when it is stable and the same
// on every processor. Read once as the library loads, so that no write
// reads a file.
bool KernelKeepsTimeByTsc() {
  std::FILE* f = std::fopen(
      "/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (f == nullptr) return false;
  char name[32] = {0};
  const bool read = std::fgets(name, sizeof(name), f) != nullptr;
  std::fclose(f);
  return read && std::strcmp(name, "tsc\n") == 0;
}

// 1 or 0 once known; -1 before the library's initialisation ran.
std::atomic<int> g_kernelTsc{-1};
const bool g_kernelTscRead = [] {
  g_kernelTsc.store(KernelKeepsTimeByTsc() ? 1 : 0);
  return true;
}();

// A counter reading and the realtime clock at one moment.
void ReadPair(uint64_t& tsc, long long& realNs, long long& monoNs) {
  const uint64_t before = __rdtsc();
  realNs = ClockNs(CLOCK_REALTIME);
  monoNs = ClockNs(CLOCK_MONOTONIC);
  const uint64_t after = __rdtsc();
  tsc = before + (after - before) / 2;
}

// Measures the rate from the start (a longer span each time, so a finer
// rate) and publishes a new anchor. Under g_anchorMutex.
void Reanchor() {
  uint64_t tsc;
  long long realNs, monoNs;
  ReadPair(tsc, realNs, monoNs);
  const long long spanNs = monoNs - g_startMonoNs;
  const uint64_t spanTicks = tsc - g_startTsc;
  if (spanNs <= 0 || spanTicks == 0) return;
  const uint64_t mult = static_cast<uint64_t>(
      (static_cast<unsigned __int128>(spanNs) << kShift) / spanTicks);
  if (mult == 0) {
    g_mode.store(kUnusable);
    return;
  }
  const uint64_t limit = static_cast<uint64_t>(
      (static_cast<unsigned __int128>(kAnchorNs) << kShift) / mult);
  const uint32_t s = g_anchor.sequence.load(std::memory_order_relaxed);
  g_anchor.sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  g_anchor.tsc.store(tsc, std::memory_order_relaxed);
  g_anchor.ns.store(realNs, std::memory_order_relaxed);
  g_anchor.mult.store(mult, std::memory_order_relaxed);
  g_anchor.limit.store(limit, std::memory_order_relaxed);
  g_anchor.sequence.store(s + 2, std::memory_order_release);
  g_mode.store(kReady, std::memory_order_release);
}

// The system clock, and on the way the counter's set-up or a new anchor.
long long SlowNs() {
  const long long now = ClockNs(CLOCK_REALTIME);
  const int mode = g_mode.load(std::memory_order_acquire);
  if (mode == kUnusable) return now;
  // Whoever holds the lock does the work; the others have their time.
  std::unique_lock<std::mutex> lock(g_anchorMutex, std::try_to_lock);
  if (!lock.owns_lock()) return now;
  switch (g_mode.load(std::memory_order_relaxed)) {
    case kUnknown: {
      const int kernelTsc = g_kernelTsc.load();
      if (kernelTsc < 0) return now;
      if (kernelTsc == 0) {
        g_mode.store(kUnusable);
        return now;
      }
      long long realNs;
      ReadPair(g_startTsc, realNs, g_startMonoNs);
      g_mode.store(kCalibrating);
      return now;
    }
    case kCalibrating:
      if (ClockNs(CLOCK_MONOTONIC) - g_startMonoNs >= kCalibrateNs) Reanchor();
      return now;
    case kReady: {
      // Only a stale anchor is renewed; a thread whose counter reads
      // behind it (just after a renewal) has the system clock's time.
      const uint64_t d = __rdtsc() - g_anchor.tsc.load();
      if (static_cast<int64_t>(d) >= 0 && d >= g_anchor.limit.load()) {
        Reanchor();
      }
      return now;
    }
    default:
      return now;
  }
}

#endif  // __x86_64__

}  // namespace

namespace norvos {

long long TscRealtimeNs() {
#if defined(__x86_64__)
  if (g_mode.load(std::memory_order_acquire) == kReady) {
    const uint32_t s = g_anchor.sequence.load(std::memory_order_acquire);
    const uint64_t tsc = g_anchor.tsc.load(std::memory_order_relaxed);
    const long long ns = g_anchor.ns.load(std::memory_order_relaxed);
    const uint64_t mult = g_anchor.mult.load(std::memory_order_relaxed);
    const uint64_t limit = g_anchor.limit.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((s & 1) == 0 &&
        g_anchor.sequence.load(std::memory_order_relaxed) == s) {
      const uint64_t d = __rdtsc() - tsc;
      if (d < limit) {
        return ns + static_cast<long long>(
                        (static_cast<unsigned __int128>(d) * mult) >> kShift);
      }
    }
  }
  return SlowNs();
#else
  return ClockNs(CLOCK_REALTIME);
#endif
}

void ResetTscClockAfterFork() {
#if defined(__x86_64__)
  new (&g_anchorMutex) std::mutex();
  const uint32_t s = g_anchor.sequence.load();
  if ((s & 1) != 0) {
    g_mode.store(kUnknown);
    g_anchor.sequence.store(s + 1);
  }
#endif
}

}  // namespace norvos
