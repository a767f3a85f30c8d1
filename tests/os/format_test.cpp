// OsVsnprintf against the C library's vsnprintf: the same text and result
// for every combination of flags, width, precision, length modifier and
// edge value of the conversions it formats itself, for several buffer
// sizes, and for formats that it leaves to the C library.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "os/os_format.h"

namespace {

// One formatting call: the first `size` bytes of the buffer, and the returned length, which may be
// larger when the text was cut.
struct Result {
  std::string text;
  int length;
};

Result Ours(size_t size, const char* format, ...) {
  // The filler stays wherever the formatter does not write, and it is compared too, so a stray
  // byte after the terminator shows up as a difference. The one extra byte keeps the vector from
  // being empty at size 0.
  std::vector<char> buffer(size + 1, '#');
  va_list args;
  va_start(args, format);
  // At size 0 the buffer is null, which vsnprintf allows, and only the length is of interest.
  int n = OsVsnprintf(size > 0 ? buffer.data() : nullptr, size, format, args);
  va_end(args);
  // Everything up to the room, terminator included, as bytes.
  return {std::string(buffer.data(), size), n};
}

// The reference, built in the same way as Ours. Each function starts its own va_list, because a
// list that was read once cannot be read again.
Result Theirs(size_t size, const char* format, ...) {
  std::vector<char> buffer(size + 1, '#');
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(size > 0 ? buffer.data() : nullptr, size, format,
                         args);
  va_end(args);
  return {std::string(buffer.data(), size), n};
}

// No buffer, room for the terminator only, a size that cuts most texts, and one that holds most of
// them whole. With size 4, "[42]" is stored as "[42" and a null, while the length is still 4.
const size_t kSizes[] = {0, 1, 4, 200};

// Calls both with the same arguments and compares, for every buffer size.
template <typename... Args>
void Same(const std::string& format, Args... args) {
  for (size_t size : kSizes) {
    Result ours = Ours(size, format.c_str(), args...);
    Result theirs = Theirs(size, format.c_str(), args...);
    ASSERT_EQ(ours.length, theirs.length)
        << "format \"" << format << "\" size " << size;
    ASSERT_EQ(ours.text, theirs.text)
        << "format \"" << format << "\" size " << size;
  }
}

// Every flag set, width and precision in front of one conversion.
std::vector<std::string> Specs(const std::string& lengthAndConversion) {
  // With 32 flag sets, 5 widths and 6 precisions each call returns 960 formats. A width of "0"
  // reads as the zero flag, and a lone "." means precision 0.
  static const char* const kWidths[] = {"", "0", "1", "5", "12"};
  static const char* const kPrecisions[] = {"", ".", ".0", ".1", ".3", ".10"};
  std::vector<std::string> out;
  // Each bit adds one flag, so contradictory pairs such as '-' with '0' occur too. Flags 9, width
  // 5 and precision .3 with "x" give "[%-#5.3x]".
  for (int flags = 0; flags < 32; ++flags) {
    std::string f = "%";
    if (flags & 1) f += '-';
    if (flags & 2) f += '+';
    if (flags & 4) f += ' ';
    if (flags & 8) f += '#';
    if (flags & 16) f += '0';
    for (const char* w : kWidths) {
      for (const char* p : kPrecisions) {
        out.push_back("[" + f + w + p + lengthAndConversion + "]");
      }
    }
  }
  return out;
}

const char* const kIntegerConversions[] = {"d", "i", "u", "o", "x", "X"};

// The casts give each argument the type its length modifier expects; hh and h arguments travel as
// int and are narrowed by the formatter. So 300 with "hhd" must print 44.
TEST(OsFormatTest, IntegersOfEveryLengthAndSpec) {
  // Decimal digits go two at a time: the values around each step of that.
  const long long kValues[] = {0,          1,         -1,       7,
                               9,          10,        99,       100,
                               101,        -100,      999,      1000,
                               42,         -42,       255,      300,
                               70000,      -70000,    INT_MAX,  INT_MIN,
                               LLONG_MAX,  LLONG_MIN, 1LL << 40, -(1LL << 33)};
  for (const char* conversion : kIntegerConversions) {
    for (long long v : kValues) {
      for (const std::string& f : Specs(std::string("hh") + conversion))
        Same(f, static_cast<int>(v));
      for (const std::string& f : Specs(std::string("h") + conversion))
        Same(f, static_cast<int>(v));
      for (const std::string& f : Specs(conversion))
        Same(f, static_cast<int>(v));
      for (const std::string& f : Specs(std::string("l") + conversion))
        Same(f, static_cast<long>(v));
      for (const std::string& f : Specs(std::string("ll") + conversion))
        Same(f, v);
      for (const std::string& f : Specs(std::string("z") + conversion))
        Same(f, static_cast<size_t>(v));
      for (const std::string& f : Specs(std::string("j") + conversion))
        Same(f, static_cast<intmax_t>(v));
      for (const std::string& f : Specs(std::string("t") + conversion))
        Same(f, static_cast<ptrdiff_t>(v));
    }
  }
}

TEST(OsFormatTest, CharactersAndStrings) {
  // 0 puts a null byte inside the text, which is why results are compared by size and not as C
  // strings. 200 and -1 lie outside ASCII and are converted to unsigned char.
  for (int c : {0, int{'x'}, 200, -1}) {
    for (const std::string& f : Specs("c")) Same(f, c);
  }
  // For the null pointer the C library's own output is the expected one, at every width and
  // precision.
  const char* const kTexts[] = {"", "a", "abcdef", "a longer text, 24 bytes",
                                nullptr};
  for (const char* text : kTexts) {
    for (const std::string& f : Specs("s")) Same(f, text);
  }
}

TEST(OsFormatTest, StarWidthAndPrecisionIncludingNegative) {
  // A negative star width means left alignment in its absolute value, and a negative precision
  // counts as none given. Width -12 with precision 2 prints -42 followed by 9 spaces.
  for (int width : {-12, -1, 0, 3, 20}) {
    for (int precision : {-5, -1, 0, 2, 8}) {
      Same("[%*.*d]", width, precision, -42);
      Same("[%-*.*x]", width, precision, 0xabcu);
      Same("[%*.*s]", width, precision, "abcdef");
      Same("[%0*d]", width, 7);
      Same("[%.*s]", precision, static_cast<const char*>(nullptr));
    }
  }
}

TEST(OsFormatTest, LiteralTextPercentAndMixedFormats) {
  Same("");
  Same("plain text without conversions");
  Same("100%% sure, %d%%", 5);
  Same("%s=%d (%5.2s) [%-6u] 0x%08lx%c", "key", -3, "xyz", 17u, 0xbeefUL,
       '!');
  Same("request %ld handled for user %s, status ok", 123456L, "alice");
  // Longer than the largest buffer, so the text is cut at every size, while the length must still
  // be 3002.
  std::string long_text(3000, 'x');
  Same("%s|%d", long_text.c_str(), 9);
}

// Formats it does not take itself still come out as the C library's.
TEST(OsFormatTest, OtherFormatsGoToTheCLibrary) {
  Same("%f %e %g %a", 1.5, -2.25, 1e-7, 0.5);
  Same("%5.1f|%-8.3e|%Lf", 3.14159, 2.5, 1.25L);
  Same("%p %p", static_cast<void*>(nullptr), static_cast<const void*>(kSizes));
  // Takes its arguments out of order and gives "hello world".
  Same("%2$s %1$s", "world", "hello");
  Same("%'d", 1234567);
  Same("%ls", L"wide");
  Same("%lc", static_cast<wint_t>(L'w'));
  Same("%5%|%-%|%");
  Same("%q", 1);
  Same("%hhs", "x");
  Same("%2000000d", 1);
  Same("%.2000000d", 1);
}

// Builds the va_list that OsVsnprintf needs; `size` is the last named parameter, so va_start
// refers to it.
int WithNullFormat(char* buffer, size_t size, ...) {
  va_list args;
  va_start(args, size);
  int n = OsVsnprintf(buffer, size, nullptr, args);
  va_end(args);
  return n;
}

TEST(OsFormatTest, NullFormatGivesMinusOneAndAnEmptyText) {
  // Starts with text, so the empty string afterwards shows that a terminator was written despite
  // the -1.
  char buffer[8] = "keep";
  EXPECT_EQ(WithNullFormat(buffer, sizeof(buffer), 1), -1);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
