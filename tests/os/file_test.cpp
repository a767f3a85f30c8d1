/*
 * Exercises COsFile on real files: replacing writes, symbolic links, file modes, bounded reads,
 * renames and times. The fixture's Write checks the byte count of each successful write, and
 * EntryCount lets a test show that a write left nothing else in the directory. Several tests
 * change process-wide state, such as the umask or the file size limit, and put it back before they
 * end.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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
  // Returns the result of COsFile::Write, negative on failure. The written count is compared only
  // on success, so tests that expect a failure can use this helper too.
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
    // An empty prefix matches every name, so a leftover temporary raises the count.
    return COsDirectory::GetFileNumHaveSamePrefix(dir, "");
  }
};

TEST_F(OsFileTest, WriteMakesParentsAndReadReturnsTheBytes) {
  // The explicit length keeps all 5 bytes; without it the string would end at the embedded null.
  const std::string data("a\0b\nc", 5);
  ASSERT_GE(Write("LogConfigs/deep/er/x.config", data), 0);
  char* text = nullptr;
  unsigned int size = 0;
  ASSERT_EQ(COsFile::Read("LogConfigs/deep/er/x.config", "r", &text, size), 0);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::string(text, size), data);
  // The terminator lies just past the counted bytes, so size stays 5.
  EXPECT_EQ(text[size], '\0');
  COsString::Release(&text);
  // Only the file itself: no temporary remains beside it.
  EXPECT_EQ(EntryCount("LogConfigs/deep/er"), 1);
  struct stat st;
  ASSERT_EQ(stat("LogConfigs/deep/er/x.config", &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(OsFileTest, WriteReplacesAndEmptyFileReads) {
  ASSERT_GE(Write("f.txt", "a long first content"), 0);
  ASSERT_GE(Write("f.txt", "short"), 0);
  EXPECT_EQ(ReadFile("f.txt"), "short");
  ASSERT_GE(Write("f.txt", ""), 0);
  char* text = nullptr;
  // Starts at a value other than 0 to show that Read sets it for an empty file.
  unsigned int size = 7;
  ASSERT_EQ(COsFile::Read("f.txt", "rb", &text, size), 0);
  EXPECT_EQ(size, 0u);
  // An empty file gives an allocated empty string, while a failed read leaves null.
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  COsString::Release(&text);
}

TEST_F(OsFileTest, ReadOfMissingFileFailsAndReleasesOldText) {
  char* text = nullptr;
  // Read takes over whatever text holds on entry, so it must be null or a string that COsString
  // allocated.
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
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again below.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = Write("keep.txt", "a new content longer than the limit");
  // Restored before the checks, so that nothing they write meets the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_LT(r, 0);
  EXPECT_EQ(ReadFile("keep.txt"), "old content");
  // Only keep.txt is left: the failed write removed what it had begun.
  EXPECT_EQ(EntryCount(""), 1);
}

TEST_F(OsFileTest, WriteIntoReadOnlyDirectoryFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ASSERT_GE(Write("ro/keep.txt", "old"), 0);
  // Mode 0555 forbids new entries in the directory, while keep.txt itself stays writable. Writing
  // in place would succeed here, so the expected failure shows that the content goes through a new
  // file beside the old one.
  ASSERT_EQ(chmod("ro", 0555), 0);
  EXPECT_LT(Write("ro/keep.txt", "new"), 0);
  chmod("ro", 0755);
  EXPECT_EQ(ReadFile("ro/keep.txt"), "old");
  EXPECT_EQ(EntryCount("ro"), 1);
}

TEST_F(OsFileTest, WriteUnderARegularFileFails) {
  ASSERT_GE(Write("plain", "x"), 0);
  // A regular file cannot be a parent directory, so neither the write nor MakeDirectories can get
  // past "plain".
  EXPECT_LT(Write("plain/sub/x.txt", "y"), 0);
  EXPECT_FALSE(COsFile::MakeDirectories("plain/sub"));
  EXPECT_TRUE(COsFile::MakeDirectories("a/b/c"));
  // Directories that already exist count as success, also with a trailing slash.
  EXPECT_TRUE(COsFile::MakeDirectories("a/b/c/"));
}

// Returns the permission bits, following links. On failure it gives 07777, which equals none of
// the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Uses lstat, which looks at the link itself, so a dangling link also counts.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Relative link targets are resolved from the link's own directory, so "../real/a.config" inside
// LogConfigs leads to real/a.config. The chain case takes two hops, and the dangling case must
// create the target.
TEST_F(OsFileTest, WriteThroughASymbolicLinkUpdatesItsTarget) {
  const struct {
    const char* name;
    const char* link;    // made in "LogConfigs/"
    const char* target;  // where the content must land
  } cases[] = {
      {"relative", "../real/a.config", "real/a.config"},
      {"absolute", "", "real/b.config"},  // filled in below
      {"to-chain", "chain.config", "real/c.config"},
      {"dangling", "../real/new.config", "real/new.config"},
  };
  ASSERT_TRUE(COsFile::MakeDirectories("LogConfigs"));
  ASSERT_GE(Write("real/a.config", "old"), 0);
  ASSERT_GE(Write("real/b.config", "old"), 0);
  ASSERT_GE(Write("real/c.config", "old"), 0);
  ASSERT_EQ(symlink("../real/c.config", "LogConfigs/chain.config"), 0);
  for (const auto& c : cases) {
    const std::string link = std::string("LogConfigs/") + c.name + ".config";
    // An empty link field marks the absolute case, whose path contains the test directory and is
    // known only at run time.
    const std::string to = *c.link != '\0' ? c.link : Dir() + "/" + c.target;
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0) << c.name;
    ASSERT_GE(Write(link, std::string("new ") + c.name), 0) << c.name;
    EXPECT_TRUE(IsLink(link)) << c.name << ": the link was replaced";
    EXPECT_EQ(ReadFile(c.target), std::string("new ") + c.name) << c.name;
  }
  EXPECT_TRUE(IsLink("LogConfigs/chain.config"));
  // The links, and no temporary beside them or beside the targets.
  EXPECT_EQ(EntryCount("LogConfigs"), 5);
  // Three files written up front and new.config, made through the dangling link, give 4;
  // LogConfigs holds four links and chain.config, 5.
  EXPECT_EQ(EntryCount("real"), 4);
}

TEST_F(OsFileTest, WriteKeepsTheModeOfAnExistingFile) {
  // 0444 has no write bit, so opening the old file for writing would fail for anyone but root;
  // replacing it must still work and keep that mode.
  const mode_t modes[] = {0600, 0640, 0604, 0444, 0660};
  // Made once, before its target exists, and kept for all rounds; only real.config is removed and
  // made again.
  ASSERT_EQ(symlink("real.config", "link.config"), 0);
  for (mode_t mode : modes) {
    ASSERT_GE(Write("plain.config", "old"), 0);
    ASSERT_EQ(chmod("plain.config", mode), 0);
    ASSERT_GE(Write("plain.config", "new"), 0);
    EXPECT_EQ(ModeOf("plain.config"), mode) << std::oct << mode;
    EXPECT_EQ(ReadFile("plain.config"), "new");

    ASSERT_GE(Write("real.config", "old"), 0);
    ASSERT_EQ(chmod("real.config", mode), 0);
    ASSERT_GE(Write("link.config", "new"), 0);
    EXPECT_EQ(ModeOf("real.config"), mode)
        << "through the link " << std::oct << mode;
    // Both files go, so the next round starts with new files and not with the mode of this one.
    ASSERT_EQ(unlink("plain.config"), 0);
    ASSERT_EQ(unlink("real.config"), 0);
  }
}

TEST_F(OsFileTest, ANewFileGetsTheModeTheUmaskAllows) {
  const mode_t masks[] = {022, 027, 077, 002, 0};
  // The loop below uses EXPECT and not ASSERT, so a failure cannot return before the old mask is
  // restored.
  const mode_t old = umask(022);
  int i = 0;
  for (mode_t mask : masks) {
    umask(mask);
    // Each round needs a new name, because an existing file would keep its mode. For example, mask
    // 027 gives 0640.
    const std::string path = "new" + std::to_string(i++) + ".config";
    EXPECT_GE(Write(path, "x"), 0);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask) << "umask " << std::oct << mask;
  }
  umask(old);
}

TEST_F(OsFileTest, WriteNeverFollowsALinkIntoAFifoOrALoop) {
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  ASSERT_EQ(symlink("pipe", "to-pipe.config"), 0);
  // Opening the FIFO for writing would wait for a reader. The link is replaced by a regular file
  // instead, and the FIFO stays as it was.
  ASSERT_GE(Write("to-pipe.config", "content"), 0);
  EXPECT_FALSE(IsLink("to-pipe.config"));
  EXPECT_EQ(ReadFile("to-pipe.config"), "content");
  struct stat st;
  ASSERT_EQ(lstat("pipe", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_EQ(symlink("loop-b", "loop-a"), 0);
  ASSERT_EQ(symlink("loop-a", "loop-b"), 0);
  // A loop has no final target, so the write fails and leaves both links in place.
  EXPECT_LT(Write("loop-a", "x"), 0);
  EXPECT_TRUE(IsLink("loop-a"));
  EXPECT_TRUE(IsLink("loop-b"));
}

TEST_F(OsFileTest, ReadRefusesAnythingButARegularFileWithoutWaiting) {
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", "zero"), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  ASSERT_EQ(symlink("pipe", "to-pipe"), 0);
  const char* paths[] = {"pipe", "to-pipe", "zero", "/dev/null", "dir"};
  // In a thread: a reader that opened the FIFO for reading would wait for a
  // writer forever; the test then opens it for writing, again and again, to
  // set it free.
  auto done = std::make_shared<std::atomic<int>>(0);
  // The reader thread alone fills this, and the test looks at it only after join, so it needs no
  // lock.
  auto results = std::make_shared<std::vector<int>>();
  std::thread reader([done, results, &paths] {
    for (const char* path : paths) {
      char* text = nullptr;
      unsigned int size = 0;
      results->push_back(COsFile::ReadRegular(path, 1024, &text, size));
      EXPECT_EQ(text, nullptr) << path;
      EXPECT_EQ(size, 0u) << path;
      COsString::Release(&text);
      ++*done;
    }
  });
  // 5 is the number of entries in paths and must change with it, or the wait ends too early or
  // never.
  auto allRead = [&] { return done->load() == 5; };
  // Remembers whether the reads ended by themselves; the loop below only frees a stuck reader so
  // that join can return.
  const bool ended = norvtest::WaitFor(allRead, std::chrono::seconds(10));
  while (!norvtest::WaitFor(allRead, std::chrono::seconds(1))) {
    // With O_NONBLOCK this open fails at once when no reader has the FIFO open. If one is waiting,
    // it succeeds and sets that reader free, and closing then gives it end of file.
    int fd = open("pipe", O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  reader.join();
  EXPECT_TRUE(ended) << "a read waited";
  for (size_t i = 0; i < results->size(); ++i) {
    EXPECT_LT((*results)[i], 0) << paths[i];
  }
}

TEST_F(OsFileTest, ReadRegularHoldsTheBound) {
  ASSERT_GE(Write("ten", "0123456789"), 0);
  ASSERT_EQ(symlink("ten", "link-to-ten"), 0);
  char* text = nullptr;
  unsigned int size = 0;
  // The bound is inclusive: 10 bytes fail with a limit of 9 and pass with 10. A link to a regular
  // file is accepted.
  EXPECT_LT(COsFile::ReadRegular("ten", 9, &text, size), 0);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(COsFile::ReadRegular("link-to-ten", 10, &text, size), 0);
  EXPECT_EQ(std::string(text, size), "0123456789");
  COsString::Release(&text);
}

TEST_F(OsFileTest, ExistsSizeRenameDelete) {
  EXPECT_FALSE(COsFile::Exists("a.txt"));
  // -1 tells a missing file from an empty one, whose size is 0.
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
  // The expected fields come from the same conversion, so the check does not depend on the time
  // zone.
  _STSystemTime expected = COsSystemTime::FromEpochSeconds(when, 0);
  EXPECT_EQ(t.wYear, expected.wYear);
  EXPECT_EQ(t.wMonth, expected.wMonth);
  EXPECT_EQ(t.wDay, expected.wDay);
  EXPECT_EQ(t.wHour, expected.wHour);
  EXPECT_EQ(t.wMinute, expected.wMinute);
  EXPECT_EQ(t.wSecond, expected.wSecond);
  // A missing file is reported by year 0, as the returned struct is the only result.
  EXPECT_EQ(COsFile::GetFileLastWriteTime("none.txt").wYear, 0);
  EXPECT_FALSE(COsFile::SetFileLastWriteTime("none.txt", when));
}

}  // namespace
