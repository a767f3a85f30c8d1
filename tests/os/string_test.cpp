/*
 * Checks the helpers for C strings, number and hex conversion, and vectors of owned strings. The
 * string functions allocate their results and take the address of the caller's pointer, so Copy
 * can replace the old text and Release can set the pointer to null. The container tests build on
 * the same ownership: each entry is a separate allocation that Clear gives up.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "os/os_container.h"
#include "os/os_converter.h"
#include "os/os_string.h"

namespace {

// Compare promises a sign and not a particular value, so results are reduced to -1, 0 or 1 first.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(OsStringTest, CopyDuplicateRelease) {
  char* text = nullptr;
  COsString::Copy("abc", &text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  COsString::Copy(text, &text);  // copying onto itself keeps the text
  EXPECT_STREQ(text, "abc");
  COsString::Copy(nullptr, &text);
  EXPECT_EQ(text, nullptr);
  char* part = COsString::Duplicate("abcdef", 3);
  EXPECT_STREQ(part, "abc");
  COsString::Release(&part);
  EXPECT_EQ(part, nullptr);
  // The pointer is null by now, and releasing it again must be harmless.
  COsString::Release(&part);
}

TEST(OsStringTest, Compare) {
  const struct {
    const char* a;
    const char* b;
    bool ignoreCase;
    int sign;
  } cases[] = {
      {"abc", "abc", false, 0},   {"abc", "ABC", false, 1},
      {"abc", "ABC", true, 0},    {"Default", "dEFAULT", true, 0},
      {"abc", "abd", true, -1},   {"ab", "abc", true, -1},
      {"abc", "ab", false, 1},    {nullptr, nullptr, true, 0},
      {nullptr, "", false, -1},   {"", nullptr, true, 1},
      {"\xC9", "\xE9", true, -1},  // only ASCII letters fold
      {"a", "\xE9", false, -1},    // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(COsString::Compare(c.a, c.b, c.ignoreCase)), c.sign)
        << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
}

TEST(OsStringTest, SnprintfIsBoundedAndTerminated) {
  char small[4];
  // As with the standard function, the result is the full length, 6 for "12-xyz", although only
  // three characters and the null fit.
  EXPECT_EQ(OsSnprintf(small, sizeof(small), "%d-%s", 12, "xyz"), 6);
  EXPECT_STREQ(small, "12-");
  char one[1] = {'x'};
  EXPECT_EQ(OsSnprintf(one, 1, "%s", "abc"), 3);
  EXPECT_EQ(one[0], '\0');
  // Here it differs from the standard snprintf, which would return the length 1 for a null buffer
  // of size 0.
  EXPECT_LT(OsSnprintf(nullptr, 0, "x"), 0);
}

TEST(OsConverterTest, Numbers) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-42, "-42"},
               {INT_MAX, "2147483647"},
               {INT_MIN, "-2147483648"}};
  for (const auto& c : cases) {
    EXPECT_EQ(COsConverter::Int32ToString(c.value), c.text);
    std::string out = "x=";
    COsConverter::AppendInt32(out, c.value);
    EXPECT_EQ(out, std::string("x=") + c.text);
  }
}

TEST(OsConverterTest, BytesToHexIsUpperCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  char* hex = COsConverter::BytesToHexString(bytes, sizeof(bytes));
  EXPECT_STREQ(hex, "000FA5FF10");
  COsString::Release(&hex);
  // No bytes give an allocated empty string and not null, so it is released like any other.
  hex = COsConverter::BytesToHexString(bytes, 0);
  EXPECT_STREQ(hex, "");
  COsString::Release(&hex);
}

TEST(OsContainerTest, CopyIsDeepAndClearEmpties) {
  std::vector<char*> src;
  for (const char* t : {"a", "bb"}) {
    char* c = nullptr;
    COsString::Copy(t, &c);
    src.push_back(c);
  }
  // A null entry is not copied: three source entries give two in the target.
  src.push_back(nullptr);
  std::vector<char*> dst;
  char* old = nullptr;
  COsString::Copy("old", &old);
  // An entry already in the target must be replaced, not kept in front of the copies.
  dst.push_back(old);
  COsContainer::Copy(&src, &dst);
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_STREQ(dst[0], "a");
  EXPECT_STREQ(dst[1], "bb");
  EXPECT_NE(dst[0], src[0]);
  COsContainer::Clear(&src);
  EXPECT_TRUE(src.empty());
  EXPECT_STREQ(dst[1], "bb");
  COsContainer::Copy(&dst, &dst);  // onto itself: unchanged
  EXPECT_EQ(dst.size(), 2u);
  COsContainer::Clear(&dst);
  EXPECT_TRUE(dst.empty());
}

}  // namespace
