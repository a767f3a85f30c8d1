/*
 * Checks how COsDirectory lists directories and counts names by prefix, on real files under
 * relative paths. List runs the find-first, find-next, close cycle and returns a map that tests
 * compare with the full expected one, so a missing or extra entry fails as surely as a wrong flag.
 * The other tests call the functions directly for times, for absent directories and for prefix
 * counts.
 */
#include <sys/stat.h>

#include <map>
#include <string>

#include "os/os_directory.h"
#include "os/os_file.h"
#include "support/temp_dir.h"

namespace {

using norvtest::WriteFile;

class OsDirectoryTest : public norvtest::TempDirTest {
 protected:
  // path -> directory flag, failing on an entry seen twice.
  std::map<std::string, bool> List(const char* dir) {
    // Sorted by path, so the comparison does not depend on the order in which the system returns
    // entries.
    std::map<std::string, bool> seen;
    _S_FileData data;
    OsDirectoryHandle* handle = COsDirectory::FindFirstFileA(dir, data);
    if (handle == nullptr) return seen;
    // FindFirstFileA has already filled data with the first entry, so it is checked before the
    // next one is asked for.
    do {
      EXPECT_TRUE(seen.emplace(data.path, data.isDirectory).second)
          << data.path;
      EXPECT_TRUE(norvtest::FileExists(data.path)) << data.path;
    } while (COsDirectory::FindNextFileA(handle, data));
    COsDirectory::FindClose(handle);
    return seen;
  }
};

TEST_F(OsDirectoryTest, EachEntryOnceWithAPathThatOpensIt) {
  ASSERT_TRUE(COsFile::MakeDirectories("Log/sub"));
  WriteFile("Log/2024-01-01.log", "a");
  WriteFile("Log/2024-01-02.log", "b");
  const std::map<std::string, bool> expected{{"Log/sub", true},
                                             {"Log/2024-01-01.log", false},
                                             {"Log/2024-01-02.log", false}};
  EXPECT_EQ(List("Log"), expected);
  // A trailing slash must not be doubled: the paths stay "Log/sub", not "Log//sub".
  EXPECT_EQ(List("Log/"), expected);
  const std::map<std::string, bool> expectedDot{{"./Log", true}};
  EXPECT_EQ(List("."), expectedDot);
  const std::map<std::string, bool> here{{"Log", true}};
  EXPECT_EQ(List(""), here);
}

TEST_F(OsDirectoryTest, LastWriteTimeIsReported) {
  WriteFile("old.log", "x");
  // This is in September 2020 in UTC, so the year is 2020 in any time zone.
  ASSERT_TRUE(COsFile::SetFileLastWriteTime("old.log", 1600000000));
  _S_FileData data;
  OsDirectoryHandle* handle = COsDirectory::FindFirstFileA("", data);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(data.path, "old.log");
  EXPECT_FALSE(data.isDirectory);
  _STSystemTime expected = COsFile::GetFileLastWriteTime("old.log");
  EXPECT_TRUE(expected.wYear == 2020);
  EXPECT_EQ(data.lastWriteTime.wYear, expected.wYear);
  EXPECT_EQ(data.lastWriteTime.wDay, expected.wDay);
  EXPECT_EQ(data.lastWriteTime.wSecond, expected.wSecond);
  EXPECT_FALSE(COsDirectory::FindNextFileA(handle, data));
  COsDirectory::FindClose(handle);
}

TEST_F(OsDirectoryTest, EmptyOrMissingDirectoryGivesNoHandle) {
  ASSERT_TRUE(COsFile::MakeDirectories("empty"));
  _S_FileData data;
  EXPECT_EQ(COsDirectory::FindFirstFileA("empty", data), nullptr);
  EXPECT_EQ(COsDirectory::FindFirstFileA("missing", data), nullptr);
  // Both calls must accept the null handle that a failed search returns.
  COsDirectory::FindClose(nullptr);
  EXPECT_FALSE(COsDirectory::FindNextFileA(nullptr, data));
}

TEST_F(OsDirectoryTest, CountsNamesWithAPrefix) {
  ASSERT_TRUE(COsFile::MakeDirectories("Log"));
  for (const char* name : {"2024-01-01.log", "2024-01-01.1.log",
                           "2024-01-01.2.log", "2024-01-02.log", "other"}) {
    WriteFile(std::string("Log/") + name, "x");
  }
  const struct {
    const char* prefix;
    int count;
  } cases[] = {
      {"2024-01-01", 3}, {"2024-01-02", 1}, {"2024", 4}, {"", 5}, {"none", 0}};
  // "2024-01-01" matches the plain file and its .1 and .2 parts, 3 in all; an empty prefix matches
  // all 5.
  for (const auto& c : cases) {
    EXPECT_EQ(COsDirectory::GetFileNumHaveSamePrefix("Log", c.prefix), c.count)
        << c.prefix;
  }
  EXPECT_EQ(COsDirectory::GetFileNumHaveSamePrefix("missing", ""), 0);
}

}  // namespace
