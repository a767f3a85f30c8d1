#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os/os_encoding.h"
#include "os/os_string.h"

namespace {

std::string Convert(const std::string& src, const char* codePage = nullptr) {
  char* out = nullptr;
  EXPECT_TRUE(COsEncoding::AnsiToUTF8(src.c_str(), codePage, &out));
  std::string result = out != nullptr ? out : "<null>";
  COsString::Release(&out);
  return result;
}

struct Case {
  const char* src;
  const char* expected;
};

// The locale is read once per process, and each test runs in its own
// process, so each test sets its environment before the first call.
TEST(OsEncodingTest, CLocaleReadsWindows1252) {
  setenv("LC_ALL", "C", 1);
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"", ""},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\x80 \x9F", "\xE2\x82\xAC \xC5\xB8"},
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      // The five bytes Windows-1252 leaves undefined.
      {"\x81\x8D\x8F\x90\x9D",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.src), c.expected) << c.src;
  }
}

// Under a plain ASCII locale a whole text is either valid UTF-8, and kept,
// or read as Windows-1252 throughout.
void ExpectPlainLocaleKeepsValidUtf8(const char* locale) {
  setenv("LC_ALL", locale, 1);
  const struct {
    const char* src;
    const char* expected;
    bool unchanged;
  } cases[] = {
      {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"ascii", "ascii", true},
      // One byte that is not UTF-8 makes the whole text Windows-1252.
      {"\xC3\xA9 \xE9", "\xC3\x83\xC2\xA9 \xC3\xA9", false},
      {"\xC3", "\xC3\x83", false},                              // cut short
      {"\xC0\xAF", "\xC3\x80\xC2\xAF", false},                  // overlong
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", false},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.src), c.expected) << locale << ": " << c.src;
    EXPECT_EQ(COsEncoding::IsUnchangedAnsi(c.src), c.unchanged) << c.src;
  }
}

// The ASCII check reads 8 bytes at a time and then the rest: a single byte
// outside ASCII is seen wherever it stands.
TEST(OsEncodingTest, OneByteOutsideAsciiIsSeenAtEveryPlace) {
  for (size_t length = 1; length <= 48; ++length) {
    const std::string plain(length, 'a');
    EXPECT_TRUE(COsEncoding::IsUnchangedAnsi(plain.c_str())) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string text = plain;
      text[at] = '\xE9';  // not UTF-8 on its own, so changed in any locale
      EXPECT_FALSE(COsEncoding::IsUnchangedAnsi(text.c_str()))
          << length << " " << at;
    }
  }
}

TEST(OsEncodingTest, CLocaleKeepsValidUtf8) {
  ExpectPlainLocaleKeepsValidUtf8("C");
}

TEST(OsEncodingTest, PosixLocaleKeepsValidUtf8) {
  ExpectPlainLocaleKeepsValidUtf8("POSIX");
}

TEST(OsEncodingTest, ExplicitWindows1252ReadsValidUtf8AsWindows1252) {
  EXPECT_EQ(Convert("\xC3\xA9", "CP1252"), "\xC3\x83\xC2\xA9");
}

TEST(OsEncodingTest, Utf8LocalePassesValidTextAndReplacesInvalid) {
  locale_t probe =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (probe == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  freelocale(probe);
  setenv("LC_ALL", "C.UTF-8", 1);
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                  // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82x", "\xEF\xBF\xBDx"},  // truncated sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.src), c.expected) << c.src;
  }
}

TEST(OsEncodingTest, ExplicitCodePages) {
  const struct {
    const char* codePage;
    const char* src;
    const char* expected;
  } cases[] = {
      {"CP1252", "\xE9\x80", "\xC3\xA9\xE2\x82\xAC"},
      {"1252", "\xE9", "\xC3\xA9"},
      {"ISO-8859-1", "\x80\xE9", "\xC2\x80\xC3\xA9"},
      {"UTF-8", "\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},    // by iconv
      {"SHIFT_JIS", "\x82\xA0", "\xE3\x81\x82"},  // a two-byte set
      {"no-such-code-set", "a\xE9", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.src, c.codePage), c.expected) << c.codePage;
  }
}

TEST(OsEncodingTest, NullArgumentsFail) {
  char* out = nullptr;
  EXPECT_FALSE(COsEncoding::AnsiToUTF8(nullptr, nullptr, &out));
  EXPECT_FALSE(COsEncoding::AnsiToUTF8("x", nullptr, nullptr));
}

TEST(OsEncodingTest, ConcurrentConversionsAgree) {
  setenv("LC_ALL", "C", 1);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        char* a = nullptr;
        char* b = nullptr;
        COsEncoding::AnsiToUTF8("\xE9t\xE9", nullptr, &a);
        COsEncoding::AnsiToUTF8("\xA4", "ISO-8859-15", &b);
        if (std::string(a) != "\xC3\xA9t\xC3\xA9" ||
            std::string(b) != "\xE2\x82\xAC") {
          ++wrong;
        }
        COsString::Release(&a);
        COsString::Release(&b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
