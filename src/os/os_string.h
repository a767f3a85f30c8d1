// Owned texts: new[] copies released with delete[].
#pragma once

#include <cstddef>

class COsString {
 public:
  // Stores a new copy of `src` in `*dst` (null for null), releasing the text
  // that `*dst` held first.
  static void Copy(const char* src, char** dst);
  // A new copy of `length` bytes of `src`, zero-terminated.
  static char* Duplicate(const char* src, size_t length);
  // Releases `*text` and sets it to null.
  static void Release(char** text);
  // 0 when equal; below or above 0 in byte order otherwise. With
  // `ignoreCase`, ASCII letter case does not count. Null equals null and
  // sorts before every text.
  static int Compare(const char* a, const char* b, bool ignoreCase);
};

// Bounded printf: always terminated; the length the full text would have,
// or below 0 on an encoding error.
int OsSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
