// Number and byte texts.
#pragma once

#include <string>

class COsConverter {
 public:
  // Decimal text, a minus sign for negative values.
  static std::string Int32ToString(int value);
  // Appends the decimal text of `value` to `out` without allocating more
  // than the growth of `out`.
  static void AppendInt32(std::string& out, int value);
  // Writes the decimal text of `value` backwards, ending at `end` (room for
  // 11 characters), and returns where it starts.
  static char* PutInt32(char* end, int value);
  // The same for a signed 64-bit value (room for 20 characters).
  static char* PutInt64(char* end, long long value);
  // A new[] text of two upper-case hex digits per byte; "" for length 0.
  static char* BytesToHexString(const unsigned char* data, unsigned int length);
};
