// A hint that this core will soon write the cache line at `at`.
#pragma once

namespace norvos {

// Asks for the line in the state that a write needs: a read prefetch would
// bring it shared, and the first store would still wait for the other
// core's copy to go. On x86 cores without PREFETCHW the instruction is a
// no-op.
inline void PrefetchForWrite(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1);
#endif
}

}  // namespace norvos
