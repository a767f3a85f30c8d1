/*
 * Formats printf-style text into a caller's buffer, handling the common integer, character and
 * string conversions itself and leaving the rest to the C library. OsVsnprintf keeps a copy of the
 * arguments, then Format walks the format string, sending literal text and converted values to a
 * COutput that counts even what does not fit. Simple conversions take a short path; others are
 * parsed into a Spec that PutInteger or PutPadded lays out. When Format gives up part way, its
 * output is dropped and vsnprintf starts over from the copied arguments.
 */
#include "os/os_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Widths and precisions beyond this go to the C library.
const int kMaxField = 1 << 20;

// The text as it grows: bytes past the room are counted, not written.
class COutput {
 public:
  // One byte of the size is held back for the terminator. With size 0 the room is 0, so no method
  // touches the buffer and it may be null.
  COutput(char* buffer, size_t size)
      : buffer_(buffer), room_(size > 0 ? size - 1 : 0) {}

  // Copies what fits but advances by the full length. With size 8 (room 7) and 5 bytes held,
  // putting 4 copies 2 and makes the length 9. The test against the room also keeps the unsigned
  // subtraction from wrapping.
  void Put(const char* text, size_t length) {
    if (length == 0) return;
    if (length_ < room_) {
      const size_t n = length < room_ - length_ ? length : room_ - length_;
      std::memcpy(buffer_ + length_, text, n);
    }
    length_ += length;
  }
  void Put(char c) {
    if (length_ < room_) buffer_[length_] = c;
    ++length_;
  }
  void Fill(char c, size_t count) {
    if (count == 0) return;
    if (length_ < room_) {
      const size_t n = count < room_ - length_ ? count : room_ - length_;
      std::memset(buffer_ + length_, c, n);
    }
    length_ += count;
  }
  size_t Length() const { return length_; }
  // Takes the size given to the constructor. The zero goes after the text, or into the held-back
  // byte when the text was cut: at index 7 for size 8 and length 9.
  void Terminate(size_t size) {
    if (size > 0) buffer_[length_ < room_ ? length_ : room_] = '\0';
  }

 private:
  char* buffer_;
  size_t room_;
  // May exceed room_; it is the length of the whole text, not of the stored part.
  size_t length_ = 0;
};

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  // Differs from 0, which a bare "." gives and which prints no digit for the value 0.
  int precision = -1;  // none
};

void PutPadded(COutput& out, const Spec& spec, const char* text,
               size_t length) {
  // The cast is sound because Format turns a negative "*" width into the left flag and a positive
  // width.
  const size_t width = static_cast<size_t>(spec.width);
  const size_t pad = width > length ? width - length : 0;
  // A zero flag pads characters and strings with blanks too.
  if (!spec.left) out.Fill(' ', pad);
  out.Put(text, length);
  if (spec.left) out.Fill(' ', pad);
}

// Decimal digits of `magnitude` ending at `end`, two at a time; the first.
char* PutDecimal(char* end, unsigned long long magnitude) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324"
      "25262728293031323334353637383940414243444546474849"
      "50515253545556575859606162636465666768697071727374"
      "75767778798081828384858687888990919293949596979899";
  char* p = end;
  // Constant divisors: a division by a variable costs tens of cycles.
  while (magnitude >= 100) {
    // The pair for a value v starts at index 2 * v. For 1234 the first round takes 34, index 68,
    // and writes "34"; the remaining 12 is written below.
    const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
    magnitude /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  // Here 0 to 99 is left. A single digit is written alone to avoid a leading zero, and the value 0
  // gives "0".
  if (magnitude >= 10) {
    const unsigned pair = static_cast<unsigned>(magnitude) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  return p;
}

void PutInteger(COutput& out, const Spec& spec, unsigned long long magnitude,
                bool negative, bool isSigned, unsigned base, bool upper) {
  // Enough for the longest case, a 64-bit value in octal, which takes 22 digits. There is no
  // terminator; the length comes from the two pointers.
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = end;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A precision of 0 writes no digit for the value 0.
  if (!(magnitude == 0 && spec.precision == 0)) {
    if (base == 10) {
      p = PutDecimal(end, magnitude);
    } else {
      // Bases 16 and 8 are powers of two, so a shift of 4 or 3 and a mask of 15 or 7 replace
      // division.
      const unsigned shift = base == 16 ? 4 : 3;
      const unsigned long long mask = base - 1;
      do {
        *--p = set[magnitude & mask];
        magnitude >>= shift;
      } while (magnitude != 0);
    }
  }
  const size_t count = static_cast<size_t>(end - p);
  // A plain conversion, by far the most common, needs none of what follows.
  if (spec.width == 0 && spec.precision < 0 && !spec.plus && !spec.space &&
      !spec.alternate) {
    if (isSigned && negative) out.Put('-');
    out.Put(p, count);
    return;
  }
  // The precision is a minimum digit count: "%.5d" of 42 has 2 digits and gets 3 zeros, "00042".
  // The signed comparison makes an absent precision (-1) add none.
  size_t zeros = spec.precision > static_cast<int>(count)
                     ? static_cast<size_t>(spec.precision) - count
                     : 0;
  const char* prefix = "";
  size_t prefixLength = 0;
  if (spec.alternate) {
    if (base == 8) {
      // Octal "#" only ensures a leading zero: 8 becomes "010", while a value already starting
      // with 0 gets no second one. With precision 0 and value 0 there are no digits, and this
      // supplies the "0".
      if (zeros == 0 && (count == 0 || *p != '0')) zeros = 1;
    } else if (base == 16 && count > 0 && !(count == 1 && *p == '0')) {
      prefix = upper ? "0X" : "0x";
      prefixLength = 2;
    }
  }
  char sign = '\0';
  if (isSigned) {
    if (negative) {
      sign = '-';
    } else if (spec.plus) {
      sign = '+';
    } else if (spec.space) {
      sign = ' ';
    }
  }
  const size_t length =
      (sign != '\0' ? 1 : 0) + prefixLength + zeros + count;
  const size_t width = static_cast<size_t>(spec.width);
  const size_t pad = width > length ? width - length : 0;
  // Zero padding yields to the left flag and to a precision. It goes after sign and prefix, blanks
  // before them: "%+06d" of 42 gives "+00042", "%#08x" of 255 gives "0x0000ff".
  const bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
  if (!spec.left && !zeroPad) out.Fill(' ', pad);
  if (sign != '\0') out.Put(sign);
  out.Put(prefix, prefixLength);
  if (zeroPad) out.Fill('0', pad);
  out.Fill('0', zeros);
  out.Put(p, count);
  if (spec.left) out.Fill(' ', pad);
}

// A decimal with no flags, width or precision.
void PutPlainDecimal(COutput& out, unsigned long long magnitude,
                     bool negative) {
  char digits[24];
  char* end = digits + sizeof(digits);
  char* p = PutDecimal(end, magnitude);
  if (negative) *--p = '-';
  out.Put(p, static_cast<size_t>(end - p));
}

// Negates in unsigned arithmetic, since the most negative value has no positive counterpart in its
// own type.
void PutPlainSigned(COutput& out, long long value) {
  PutPlainDecimal(out,
                  value < 0 ? 0ull - static_cast<unsigned long long>(value)
                            : static_cast<unsigned long long>(value),
                  value < 0);
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrDiff };

// Reads a decimal field; false when it is too large for this path.
bool ReadNumber(const char*& f, int& value) {
  // Without digits the value is 0, which serves for both an absent width and a bare ".". Checking
  // the limit after each digit keeps the sum far from overflow.
  long long n = 0;
  while (*f >= '0' && *f <= '9') {
    n = n * 10 + (*f - '0');
    if (n > kMaxField) return false;
    ++f;
  }
  value = static_cast<int>(n);
  return true;
}

// Formats into `out`; false (with `args` partly used) for a format that is
// left to the C library.
bool Format(COutput& out, const char* format, va_list args) {
  const char* f = format;
  for (;;) {
    // Without a further '%' this points at the terminator, so the closing text is put out by the
    // same step.
    const char* percent = strchrnul(f, '%');
    out.Put(f, static_cast<size_t>(percent - f));
    if (*percent == '\0') return true;
    f = percent + 1;
    if (*f == '%') {
      out.Put('%');
      ++f;
      continue;
    }
    // The plain conversions most formats are made of skip the parsing of
    // flags, width, precision and length.
    if (*f == 's') {
      const char* text = va_arg(args, const char*);
      // As the C library writes it.
      if (text == nullptr) text = "(null)";
      out.Put(text, std::strlen(text));
      ++f;
      continue;
    }
    if (*f == 'd' || *f == 'i') {
      PutPlainSigned(out, va_arg(args, int));
      ++f;
      continue;
    }
    if (*f == 'l' && (f[1] == 'd' || f[1] == 'i')) {
      PutPlainSigned(out, va_arg(args, long));
      f += 2;
      continue;
    }
    if (*f == 'u') {
      PutPlainDecimal(out, va_arg(args, unsigned int), false);
      ++f;
      continue;
    }

    Spec spec;
    // Flags may come in any order or repeat. Leading zeros are consumed here, so a width starts
    // with a nonzero digit.
    for (;; ++f) {
      if (*f == '-') {
        spec.left = true;
      } else if (*f == '+') {
        spec.plus = true;
      } else if (*f == ' ') {
        spec.space = true;
      } else if (*f == '#') {
        spec.alternate = true;
      } else if (*f == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (*f == '*') {
      const int width = va_arg(args, int);
      ++f;
      if (width == INT_MIN || width > kMaxField || width < -kMaxField) {
        return false;
      }
      // A negative "*" width means left alignment: -6 with the value 42 gives "42" and four
      // blanks.
      if (width < 0) {
        spec.left = true;
        spec.width = -width;
      } else {
        spec.width = width;
      }
    } else {
      if (!ReadNumber(f, spec.width)) return false;
      // A position ("%1$d") is the C library's.
      if (*f == '$') return false;
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        const int precision = va_arg(args, int);
        ++f;
        if (precision > kMaxField) return false;
        // A negative "*" precision counts as none given.
        spec.precision = precision < 0 ? -1 : precision;
      } else if (!ReadNumber(f, spec.precision)) {
        return false;
      }
    }

    Length length = Length::kNone;
    switch (*f) {
      case 'h':
        ++f;
        length = Length::kShort;
        if (*f == 'h') {
          ++f;
          length = Length::kChar;
        }
        break;
      case 'l':
        ++f;
        length = Length::kLong;
        if (*f == 'l') {
          ++f;
          length = Length::kLongLong;
        }
        break;
      case 'z':
        ++f;
        length = Length::kSize;
        break;
      case 'j':
        ++f;
        length = Length::kMax;
        break;
      case 't':
        ++f;
        length = Length::kPtrDiff;
        break;
      default:
        break;
    }

    // This may step past the terminator of a format ending in mid-conversion; the default case
    // then returns before f is read again.
    const char conversion = *f++;
    switch (conversion) {
      case 'd':
      case 'i': {
        long long value;
        // Each argument must be read with its promoted type, or later ones would be misread. Char
        // and short arrive as int and are narrowed afterwards: "%hhd" of 300 prints 44.
        switch (length) {
          case Length::kChar:
            value = static_cast<signed char>(va_arg(args, int));
            break;
          case Length::kShort:
            value = static_cast<short>(va_arg(args, int));
            break;
          case Length::kLong:
            value = va_arg(args, long);
            break;
          case Length::kLongLong:
            value = va_arg(args, long long);
            break;
          case Length::kSize:
            value = va_arg(args, std::make_signed<size_t>::type);
            break;
          case Length::kMax:
            value = va_arg(args, intmax_t);
            break;
          case Length::kPtrDiff:
            value = va_arg(args, ptrdiff_t);
            break;
          default:
            value = va_arg(args, int);
            break;
        }
        const bool negative = value < 0;
        const unsigned long long magnitude =
            negative ? 0ull - static_cast<unsigned long long>(value)
                     : static_cast<unsigned long long>(value);
        PutInteger(out, spec, magnitude, negative, true, 10, false);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long value;
        switch (length) {
          case Length::kChar:
            value = static_cast<unsigned char>(va_arg(args, unsigned int));
            break;
          case Length::kShort:
            value = static_cast<unsigned short>(va_arg(args, unsigned int));
            break;
          case Length::kLong:
            value = va_arg(args, unsigned long);
            break;
          case Length::kLongLong:
            value = va_arg(args, unsigned long long);
            break;
          case Length::kSize:
            value = va_arg(args, size_t);
            break;
          case Length::kMax:
            value = va_arg(args, uintmax_t);
            break;
          case Length::kPtrDiff:
            value = static_cast<std::make_unsigned<ptrdiff_t>::type>(
                va_arg(args, ptrdiff_t));
            break;
          default:
            value = va_arg(args, unsigned int);
            break;
        }
        const unsigned base =
            conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        PutInteger(out, spec, value, false, false, base, conversion == 'X');
        break;
      }
      case 'c': {
        if (length != Length::kNone) return false;
        const char c = static_cast<char>(
            static_cast<unsigned char>(va_arg(args, int)));
        PutPadded(out, spec, &c, 1);
        break;
      }
      case 's': {
        // The wide forms "%ls" and "%lc" need a conversion to multibyte text, which is left to the
        // C library.
        if (length != Length::kNone) return false;
        const char* text = va_arg(args, const char*);
        if (text == nullptr) {
          // As the C library writes it: whole, or nothing when the
          // precision does not leave room for it.
          text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
        }
        // With a precision the text need not be terminated, so no more than that many bytes are
        // examined.
        const size_t count =
            spec.precision < 0
                ? std::strlen(text)
                : strnlen(text, static_cast<size_t>(spec.precision));
        PutPadded(out, spec, text, count);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

// Returns the length of the whole text without its terminator, so a result of size or more means
// it was cut.
int OsVsnprintf(char* buffer, size_t size, const char* format,
                va_list args) {
  if (format == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return -1;
  }
  if (buffer == nullptr) size = 0;
  va_list again;
  // Must precede Format, which uses up args; the fallback needs the arguments from the first one
  // on.
  va_copy(again, args);
  COutput out(buffer, size);
  int result;
  // A length beyond INT_MAX does not fit the result, so that case goes to the C library too.
  if (Format(out, format, args) && out.Length() <= static_cast<size_t>(INT_MAX)) {
    out.Terminate(size);
    result = static_cast<int>(out.Length());
  } else {
    result = std::vsnprintf(buffer, size, format, again);
  }
  va_end(again);
  return result;
}
