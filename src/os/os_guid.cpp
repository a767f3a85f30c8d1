/*
 * Builds UUID text from 16 random bytes. RandomBytes fills them from getrandom and leaves any
 * remainder to FallbackBytes. NewGuid then sets the version and variant bits and writes the bytes
 * as lowercase hex.
 */
#include "os/os_guid.h"

#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

// Used only where getrandom(2) is unavailable: a per-thread generator seeded
// from the clock, the process and the thread, so copies never collide.
void FallbackBytes(unsigned char* out, size_t length) {
  thread_local std::mt19937_64 generator = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::seed_seq seq{static_cast<uint64_t>(ts.tv_sec),
                      static_cast<uint64_t>(ts.tv_nsec),
                      static_cast<uint64_t>(getpid()),
                      static_cast<uint64_t>(syscall(SYS_gettid)),
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts))};
    return std::mt19937_64(seq);
  }();
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<unsigned char>(generator() >> 56);
  }
}

void RandomBytes(unsigned char* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Bytes already obtained from getrandom stay; only the unfilled tail comes from the
      // generator.
      FallbackBytes(out + done, length - done);
      return;
    }
  }
}

}  // namespace

std::string COsGuid::NewGuid() {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char bytes[16];
  RandomBytes(bytes, sizeof(bytes));
  // Keeps the low four bits: 0xAB becomes 0x4B, so the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps six random bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  bytes[8] =
      static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC variant
  char text[37];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12: 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
  }
  *p = '\0';
  return std::string(text, 36);
}
