/*
 * Turns integers into decimal text and bytes into hex; the integer functions all end in PutInt64,
 * which fills a buffer backwards from its end.
 */
#include "os/os_converter.h"

#include <cstring>

char* COsConverter::PutInt32(char* end, int value) {
  return PutInt64(end, value);
}

char* COsConverter::PutInt64(char* end, long long value) {
  // Unsigned arithmetic, so the most negative value needs no special case.
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                : static_cast<unsigned long long>(value);
  char* p = end;
  // The body runs at least once, so 0 gives "0"; -120 puts down 0, 2, 1 and then the sign.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return p;
}

std::string COsConverter::Int32ToString(int value) {
  char buffer[16];
  char* end = buffer + sizeof(buffer);
  char* start = PutInt32(end, value);
  return std::string(start, end);
}

void COsConverter::AppendInt32(std::string& out, int value) {
  char buffer[16];
  char* end = buffer + sizeof(buffer);
  char* start = PutInt32(end, value);
  out.append(start, end);
}

char* COsConverter::BytesToHexString(const unsigned char* data,
                                     unsigned int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Null data counts as no bytes, so the caller still gets an allocated text to release with
  // delete[].
  if (data == nullptr) length = 0;
  char* text = new char[static_cast<size_t>(length) * 2 + 1];
  char* p = text;
  for (unsigned int i = 0; i < length; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0x0F];
  }
  *p = '\0';
  return text;
}
