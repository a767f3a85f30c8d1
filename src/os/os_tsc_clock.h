// The realtime clock in nanoseconds since the epoch, read from the
// processor's time-stamp counter where the kernel itself keeps time by it.
#pragma once

namespace norvos {

// Nanoseconds since the epoch. Between anchors, taken from the system clock
// every 50 ms, the counter gives the time without the system clock's
// serialised read (about 20 ns less per call); a setting of the clock shows
// at the next anchor. Without a usable counter, the system clock itself.
long long TscRealtimeNs();

// In a child after fork, where the thread that was renewing the anchor may
// not exist: its lock is made anew and a half-written anchor is dropped.
void ResetTscClockAfterFork();

}  // namespace norvos
