// Bounded printf-style formatting for the write path.
#pragma once

#include <cstdarg>
#include <cstddef>

// vsnprintf: the same text in `buffer` (cut to `size` - 1 bytes and
// terminated when `size` > 0) and the same result. The common conversions
// (d i u o x X c s % with their flags, width, precision and length
// modifiers) are formatted here, several times faster than the C library;
// any other format goes to vsnprintf whole. Thread safe; `args` is used up.
int OsVsnprintf(char* buffer, size_t size, const char* format, va_list args);
