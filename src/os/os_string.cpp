/*
 * Copies, frees and compares C strings, and formats text into bounded buffers. Copy gets its new
 * text from Duplicate. Such texts must be freed through Release or a further Copy, as both use the
 * delete[] that matches new[].
 */
#include "os/os_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void COsString::Copy(const char* src, char** dst) {
  if (dst == nullptr) return;
  // Copy first: `src` may be the text `*dst` holds.
  char* copy = src != nullptr ? Duplicate(src, std::strlen(src)) : nullptr;
  delete[] * dst;
  *dst = copy;
}

// If new throws here, Copy leaves the old text in place, because it deletes that only afterwards.
char* COsString::Duplicate(const char* src, size_t length) {
  char* copy = new char[length + 1];
  if (length > 0 && src != nullptr) std::memcpy(copy, src, length);
  copy[length] = '\0';
  return copy;
}

void COsString::Release(char** text) {
  if (text == nullptr) return;
  delete[] * text;
  *text = nullptr;
}

namespace {

inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A'))
                                : c;
}

}  // namespace

int COsString::Compare(const char* a, const char* b, bool ignoreCase) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  int r = std::strcmp(a, b);
  // Look-ups by host name mostly meet the very same spelling.
  if (!ignoreCase || r == 0) return r < 0 ? -1 : (r > 0 ? 1 : 0);
  // Bytes outside A-Z compare unchanged. "Host" against "hosta" matches four times, then the
  // terminator meets 'a' and gives -1.
  for (;; ++x, ++y) {
    unsigned char cx = FoldAscii(*x);
    unsigned char cy = FoldAscii(*y);
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == '\0') return 0;
  }
}

int OsSnprintf(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return -1;
  }
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  buffer[size - 1] = '\0';
  // May be size or more, which tells of a cut: "hello" with size 4 stores "hel" and returns 5.
  return n;
}
