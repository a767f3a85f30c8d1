/*
 * Tests COsLog in three roles: appending lines to files by path, appending and renaming under a
 * file lock, and passing lines to a port sink. All tests go through the one instance that
 * GetInstance returns, so the fixture removes the sink and closes the file after each of them.
 * Several tests move, delete or replace a file between two appends to see that the next line goes
 * to the current path.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/os_log.h"
#include "os/os_file.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FileExists;
using norvtest::ReadFile;

class OsLogTest : public norvtest::TempDirTest {
 protected:
  // Runs before the base class's teardown, so no log file is still open by then and no sink keeps
  // a context that belonged to the test.
  void TearDown() override {
    COsLog::GetInstance()->SetPortSink(nullptr, nullptr);
    COsLog::GetInstance()->CloseFile();
    norvtest::TempDirTest::TearDown();
  }
  // Returns the number of bytes appended, newline included, or a negative value on failure.
  static int Append(const std::string& path, const std::string& line) {
    return COsLog::GetInstance()->WriteLogToFile(path, line);
  }
};

TEST_F(OsLogTest, AppendCreatesDirectoriesAndAppends) {
  EXPECT_EQ(Append("Log/a/b.log", "one\n"), 4);
  EXPECT_EQ(Append("Log/a/b.log", "two\n"), 4);
  EXPECT_EQ(ReadFile("Log/a/b.log"), "one\ntwo\n");
  // Switching files keeps both whole.
  EXPECT_EQ(Append("Log/c.log", "x\n"), 2);
  EXPECT_EQ(Append("Log/a/b.log", "three\n"), 6);
  EXPECT_EQ(ReadFile("Log/a/b.log"), "one\ntwo\nthree\n");
  EXPECT_EQ(ReadFile("Log/c.log"), "x\n");
}

TEST_F(OsLogTest, AppendFailsWhereNoFileCanBe) {
  norvtest::WriteFile("plain", "x");
  EXPECT_LT(Append("plain/x.log", "line\n"), 0);
  EXPECT_LT(Append("", "line\n"), 0);
}

TEST_F(OsLogTest, AppendAfterRenameOrDeleteMakesANewFile) {
  // `to` null: the file is deleted.
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"Log/day.log", "Log/day.1.log"},
      {"./Log/day.log", "Log/day.2.log"},  // another spelling of the path
      {"Log/day.log", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + std::string(" to ") + (c.to ? c.to : "deleted"));
    // Makes day.log the file last written to. If the log simply kept it open, the line "after"
    // would follow the moved or deleted file.
    ASSERT_GT(Append("Log/day.log", "before\n"), 0);
    if (c.to != nullptr) {
      ASSERT_TRUE(COsFile::Rename(c.from, c.to));
    } else {
      ASSERT_TRUE(COsFile::Delete(c.from));
    }
    ASSERT_GT(Append("Log/day.log", "after\n"), 0);
    EXPECT_EQ(ReadFile("Log/day.log"), "after\n");
    if (c.to != nullptr) {
      EXPECT_EQ(ReadFile(c.to), "before\n");
    }
    // The next round must again start without day.log, or "before" would be appended to old text.
    ASSERT_TRUE(COsFile::Delete("Log/day.log"));
  }
}

TEST_F(OsLogTest, AppendAfterReplacingWriteGoesToTheNewFile) {
  ASSERT_GT(Append("f.log", "a\n"), 0);
  unsigned int written = 0;
  // Puts a new file at the same path; a line sent to the old one would be missing from the text
  // read below.
  ASSERT_GE(COsFile::Write("f.log", "w+", "new\n", 4, written), 0);
  ASSERT_GT(Append("f.log", "b\n"), 0);
  EXPECT_EQ(ReadFile("f.log"), "new\nb\n");
}

TEST_F(OsLogTest, ConcurrentAppendsKeepLinesWhole) {
  const int kThreads = 4;
  const int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Threads 0 and 2 share one file, 1 and 3 the other, and each thread writes its own letter.
      const std::string path = t % 2 ? "Log/odd.log" : "Log/even.log";
      const std::string line =
          std::string(40, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) Append(path, line);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const char* path : {"Log/odd.log", "Log/even.log"}) {
    const std::string text = ReadFile(path);
    // Two threads with 500 lines of 41 bytes each give 41000 bytes, so a lost line shows here.
    ASSERT_EQ(text.size(), 41u * kLines * 2) << path;
    // The order of lines between threads is free, but each 41-byte step must hold one letter
    // throughout.
    for (size_t i = 0; i < text.size(); i += 41) {
      ASSERT_EQ(text.substr(i, 40), std::string(40, text[i]));
      ASSERT_EQ(text[i + 40], '\n');
    }
  }
}

TEST_F(OsLogTest, LockedAppendMeasuresRenamesWithoutReplacingAndEnds) {
  COsLog* log = COsLog::GetInstance();
  // Without `create` a missing file is not made.
  EXPECT_LT(log->LockFile("Log/none.log", false), 0);
  EXPECT_FALSE(FileExists("Log/none.log"));

  norvtest::WriteFile("day.log", "torn");
  // LockFile returns the current size, here the 4 bytes of "torn", or a negative value on failure.
  ASSERT_EQ(log->LockFile("day.log", true), 4);
  EXPECT_EQ(log->LastByte(), 'n');
  // The last byte was not a newline, so the text starts with one to end the torn line; 6 counts
  // both newlines.
  ASSERT_TRUE(log->AppendLocked("\nline\n", 6));
  EXPECT_EQ(log->LastByte(), '\n');
  norvtest::WriteFile("day-1.log", "older part");
  // A part that exists is never replaced.
  EXPECT_FALSE(log->RenameLocked("day.log", "day-1.log"));
  // The refused rename leaves the lock held, so another name can be tried at once.
  EXPECT_TRUE(log->RenameLocked("day.log", "day-2.log"));
  log->UnlockFile();

  // The renamed file is not appended to again.
  EXPECT_EQ(log->LockFile("day.log", true), 0);
  // The new day.log is empty, and -1 stands for having no last byte.
  EXPECT_EQ(log->LastByte(), -1);
  log->UnlockFile();
  EXPECT_EQ(ReadFile("day-1.log"), "older part");
  EXPECT_EQ(ReadFile("day-2.log"), "torn\nline\n");
}

struct Collected {
  std::vector<std::string> lines;
};

// Port sink callback; context is the Collected passed to SetPortSink. The line is copied by its
// length, so it may be used after the call.
void Collect(const char* line, unsigned int length, void* context) {
  static_cast<Collected*>(context)->lines.emplace_back(line, length);
}

TEST_F(OsLogTest, PortSinkReceivesLinesUntilRemoved) {
  COsLog* log = COsLog::GetInstance();
  EXPECT_EQ(log->Start(), 0);
  // A second Start must succeed as well.
  EXPECT_EQ(log->Start(), 0);
  log->WriteLogToPort("nobody listens");
  Collected got;
  log->SetPortSink(&Collect, &got);
  log->WriteLogToPort(std::string("one"));
  log->WriteLogToPort("two");
  // A null line arrives as an empty one and is not dropped.
  log->WriteLogToPort(static_cast<const char*>(nullptr));
  log->SetPortSink(nullptr, nullptr);
  log->WriteLogToPort("three");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", ""}));
}

TEST_F(OsLogTest, SinkSwapWhileWritingNeverCallsAStaleContext) {
  COsLog* log = COsLog::GetInstance();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) log->WriteLogToPort("line");
  });
  for (int i = 0; i < 200; ++i) {
    Collected* got = new Collected();
    log->SetPortSink(&Collect, got);
    // Must not return while a call with the old context is still running, because that context is
    // freed right after.
    log->SetPortSink(nullptr, nullptr);
    // Freed at once: a call still using it would be caught by sanitizers.
    delete got;
  }
  // The writer loops until this is set, so it has to come before join.
  stop.store(true);
  writer.join();
}

}  // namespace
