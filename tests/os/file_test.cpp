#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/os_directory.h"
#include "os/os_file.h"
#include "os/os_string.h"
#include "os/os_system_time.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FileExists;
using norvtest::ReadFile;

class OsFileTest : public norvtest::TempDirTest {
 protected:
  int Write(const std::string& path, const std::string& text) {
    unsigned int written = 0;
    int r = COsFile::Write(path.c_str(), "w+", text.data(),
                           static_cast<unsigned int>(text.size()), written);
    if (r >= 0) {
      EXPECT_EQ(written, text.size());
    }
    return r;
  }
  // Entries of `dir` other than the ones named.
  int EntryCount(const char* dir) {
    return COsDirectory::GetFileNumHaveSamePrefix(dir, "");
  }
};

TEST_F(OsFileTest, WriteMakesParentsAndReadReturnsTheBytes) {
  const std::string data("a\0b\nc", 5);
  ASSERT_GE(Write("LogConfigs/deep/er/x.config", data), 0);
  char* text = nullptr;
  unsigned int size = 0;
  ASSERT_EQ(COsFile::Read("LogConfigs/deep/er/x.config", "r", &text, size), 0);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::string(text, size), data);
  EXPECT_EQ(text[size], '\0');
  COsString::Release(&text);
  // Only the file itself: no temporary remains beside it.
  EXPECT_EQ(EntryCount("LogConfigs/deep/er"), 1);
  struct stat st;
  ASSERT_EQ(stat("LogConfigs/deep/er/x.config", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OsFileTest, WriteReplacesAndEmptyFileReads) {
  ASSERT_GE(Write("f.txt", "a long first content"), 0);
  ASSERT_GE(Write("f.txt", "short"), 0);
  EXPECT_EQ(ReadFile("f.txt"), "short");
  ASSERT_GE(Write("f.txt", ""), 0);
  char* text = nullptr;
  unsigned int size = 7;
  ASSERT_EQ(COsFile::Read("f.txt", "rb", &text, size), 0);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  COsString::Release(&text);
}

TEST_F(OsFileTest, ReadOfMissingFileFailsAndReleasesOldText) {
  char* text = nullptr;
  COsString::Copy("old", &text);
  unsigned int size = 9;
  EXPECT_LT(COsFile::Read("missing.txt", "r", &text, size), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_LT(COsFile::Read("", "r", &text, size), 0);
}

TEST_F(OsFileTest, FailedWriteKeepsTheOldFileWhole) {
  ASSERT_GE(Write("keep.txt", "old content"), 0);
  // Writes beyond 4 bytes fail with EFBIG; the signal would end the test.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = Write("keep.txt", "a new content longer than the limit");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(ReadFile("keep.txt"), "old content");
  EXPECT_EQ(EntryCount(""), 1);
}

TEST_F(OsFileTest, WriteIntoReadOnlyDirectoryFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_GE(Write("ro/keep.txt", "old"), 0);
  ASSERT_EQ(chmod("ro", 0555), 0);
  EXPECT_LT(Write("ro/keep.txt", "new"), 0);
  chmod("ro", 0755);
  EXPECT_EQ(ReadFile("ro/keep.txt"), "old");
  EXPECT_EQ(EntryCount("ro"), 1);
}

TEST_F(OsFileTest, WriteUnderARegularFileFails) {
  ASSERT_GE(Write("plain", "x"), 0);
  EXPECT_LT(Write("plain/sub/x.txt", "y"), 0);
  EXPECT_FALSE(COsFile::MakeDirectories("plain/sub"));
  EXPECT_TRUE(COsFile::MakeDirectories("a/b/c"));
  EXPECT_TRUE(COsFile::MakeDirectories("a/b/c/"));
}

TEST_F(OsFileTest, ExistsSizeRenameDelete) {
  EXPECT_FALSE(COsFile::Exists("a.txt"));
  EXPECT_EQ(COsFile::GetFileSize("a.txt"), -1);
  ASSERT_GE(Write("a.txt", "12345"), 0);
  EXPECT_TRUE(COsFile::Exists("a.txt"));
  EXPECT_EQ(COsFile::GetFileSize("a.txt"), 5);
  EXPECT_TRUE(COsFile::Rename("a.txt", "b.txt"));
  EXPECT_FALSE(COsFile::Exists("a.txt"));
  EXPECT_EQ(ReadFile("b.txt"), "12345");
  EXPECT_FALSE(COsFile::Rename("a.txt", "c.txt"));
  EXPECT_TRUE(COsFile::Delete("b.txt"));
  EXPECT_FALSE(COsFile::Delete("b.txt"));
  EXPECT_FALSE(COsFile::Exists(nullptr));
}

TEST_F(OsFileTest, LastWriteTimeIsLocalTimeAndCanBeSet) {
  ASSERT_GE(Write("t.txt", "x"), 0);
  const long long when = COsSystemTime::ToEpochSeconds(
      COsSystemTime::FromEpochSeconds(1700000000LL, 0));
  ASSERT_TRUE(COsFile::SetFileLastWriteTime("t.txt", when));
  _STSystemTime t = COsFile::GetFileLastWriteTime("t.txt");
  _STSystemTime expected = COsSystemTime::FromEpochSeconds(when, 0);
  EXPECT_EQ(t.wYear, expected.wYear);
  EXPECT_EQ(t.wMonth, expected.wMonth);
  EXPECT_EQ(t.wDay, expected.wDay);
  EXPECT_EQ(t.wHour, expected.wHour);
  EXPECT_EQ(t.wMinute, expected.wMinute);
  EXPECT_EQ(t.wSecond, expected.wSecond);
  EXPECT_EQ(COsFile::GetFileLastWriteTime("none.txt").wYear, 0);
  EXPECT_FALSE(COsFile::SetFileLastWriteTime("none.txt", when));
}

}  // namespace
