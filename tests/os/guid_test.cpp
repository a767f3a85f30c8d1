/*
 * Checks that COsGuid::NewGuid returns well-formed version 4 GUIDs that do not repeat, neither
 * between threads nor between a process and its forked child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/os_guid.h"

namespace {

bool IsVersion4(const std::string& g) {
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (g[i] != '-') return false;
    } else if (!((g[i] >= '0' && g[i] <= '9') ||
                 (g[i] >= 'a' && g[i] <= 'f'))) {
      return false;
    }
  }
  // Character 14 is the version digit. Character 19 carries the variant, whose top two bits are
  // 10, which leaves 8, 9, a and b.
  return g[14] == '4' &&
         (g[19] == '8' || g[19] == '9' || g[19] == 'a' || g[19] == 'b');
}

TEST(OsGuidTest, UniqueAcrossThreadsAndWellFormed) {
  const int kThreads = 8;
  const int kEach = 5000;
  std::set<std::string> all;
  std::mutex mutex;
  std::vector<std::thread> threads;
  int malformed = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Collected without the lock, so that the threads generate at the same time and the mutex
      // does not put them in line.
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(COsGuid::NewGuid());
      std::lock_guard<std::mutex> lock(mutex);
      for (const std::string& g : mine) {
        if (!IsVersion4(g)) ++malformed;
        all.insert(g);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(malformed, 0);
  // The set drops duplicates, so it reaches 40000 only if all GUIDs differ.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(OsGuidTest, ForkedProcessesDiffer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  COsGuid::NewGuid();  // any per-process state is made before the fork
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string g = COsGuid::NewGuid();
    ssize_t n = write(fds[1], g.data(), g.size());
    // Leaves without running exit handlers or the rest of the test program in the child.
    _exit(n == 36 ? 0 : 1);
  }
  std::string mine = COsGuid::NewGuid();
  char buffer[36];
  ASSERT_EQ(read(fds[0], buffer, sizeof(buffer)), 36);
  int status = 0;
  waitpid(child, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(std::string(buffer, 36), mine);
}

}  // namespace
