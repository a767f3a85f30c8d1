// Several processes logging into one directory through the flat functions,
// each with a logger of its own, as a host and a tool beside it would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "norvlogger/log_configuration.h"
#include "norvlogger/log_settings.h"
#include "support/temp_dir.h"

namespace {

// Forks three producers that load the logger library separately and write numbered lines from two
// threads apiece into one Log directory, all released together by a pipe. Once they have ended,
// the parent reads the files from oldest to newest and checks that each number came once and in
// order for its thread, and that the files rolled at the right line. The configuration must be
// saved before the fork, since it sets the limit the files are measured against.
const int kProcesses = 3;
const int kThreads = 2;
const int kLines = 30000;
// The byte count that MaxLogFileSize(1) stands for in the test below.
const long long kLimit = 1048576;

// dlsym returns an untyped address, so the compiler cannot check these signatures against the
// library.
typedef bool (*WriteLogFn)(const char*, const char*, int);
typedef void (*LogFreeFn)();

// A producer's lines carry "P<process>.<thread>#<number>;". It starts when
// `start` reads its end, so that the processes write at the same time.
void Produce(int process, int start) {
  // Ends a child that hangs: the unhandled signal kills it after 60 seconds, before the parent's
  // 90 are up.
  alarm(60);
  char go = 0;
  // Blocks until the last write end is closed. The result is then 0, end of file, so only a
  // negative value is an error. The different exit codes show in the parent's message which step
  // failed.
  if (read(start, &go, 1) < 0) _exit(89);
  void* lib = dlopen(NORVLOGGER_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) _exit(90);
  auto writeLog = reinterpret_cast<WriteLogFn>(dlsym(lib, "WriteLog"));
  auto logFree = reinterpret_cast<LogFreeFn>(dlsym(lib, "LogFree"));
  if (writeLog == nullptr || logFree == nullptr) _exit(91);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      char text[96];
      for (int i = 0; i < kLines; ++i) {
        std::snprintf(text, sizeof(text), "P%d.%d#%d; padding to a longer line",
                      process, t, i);
        while (!writeLog("Producer", text, 3)) std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  logFree();
  // Leaves without running the exit handlers inherited from the test program.
  _exit(0);
}

// A day's files, oldest first: "-N" down to "-1", then the day's own.
std::vector<std::string> PartsInOrder() {
  std::vector<std::tuple<std::string, long long, std::string>> parts;
  for (const auto& entry : std::filesystem::directory_iterator("Log")) {
    const std::string name = entry.path().filename().string();
    const std::string date = name.substr(0, 10);
    // The 4 is the length of ".log". "2024-03-05-12.log" has 17 characters, so 3 are left, "-12",
    // and the number is 12; the day's own file leaves nothing and counts as 0.
    const std::string rest = name.substr(10, name.size() - 10 - 4);
    const long long number = rest.empty() ? 0 : std::stoll(rest.substr(1));
    // The day's own file is the newest: after every numbered part.
    parts.emplace_back(date, number == 0 ? -1 : number, entry.path().string());
  }
  // Dates ascend and numbers descend within a date, so the -1 of the day's own file sorts last.
  // Several dates occur when a run passes midnight.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) > std::get<1>(b);
  });
  std::vector<std::string> paths;
  for (const auto& part : parts) paths.push_back(std::get<2>(part));
  return paths;
}

class SeveralProcessesTest : public norvtest::TempDirTest {};

TEST_F(SeveralProcessesTest, EveryLineOnceInOrderAndNoPartFarPastTheLimit) {
  CLogSettings settings;
  settings.HostName("Default");
  settings.MaxLogFileSize(1);
  ASSERT_TRUE(
      CLogConfiguration::SaveConfig(&settings, "LogConfigs/Default.config"));
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // A child that kept its own write end open would never see the end of the pipe.
      close(start[1]);
      Produce(p, start[0]);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(start[0]);
  // Closing the parent's write end is the starting signal.
  close(start[1]);
  for (pid_t pid : children) {
    int status = -1;
    bool ended = norvtest::WaitFor(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; },
        std::chrono::seconds(90));
    if (!ended) {
      // A child that is still running is killed and then waited for, so that none stays behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Per producer: how often each number was seen, and the steps out of order.
  std::map<std::pair<int, int>, std::vector<int>> seen;
  std::map<std::pair<int, int>, int> last;
  int disorder = 0;
  int broken = 0;
  const std::vector<std::string> parts = PartsInOrder();
  EXPECT_GE(parts.size(), 5u);
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k]);
    const std::string text = norvtest::ReadFile(parts[k]);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    const size_t lastLine = text.rfind('\n', text.size() - 2);
    if (k + 1 < parts.size()) {
      // Rolled at the line that took it past the limit.
      EXPECT_GT(text.size(), static_cast<size_t>(kLimit));
      EXPECT_LE(lastLine + 1, static_cast<size_t>(kLimit));
    } else {
      EXPECT_LE(text.size(), static_cast<size_t>(kLimit));
    }
    size_t start = 0;
    while (start < text.size()) {
      // A newline is always found, because the text was checked to end with one.
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      int process = -1;
      int thread = -1;
      int number = -1;
      const size_t mark = line.find("Producer P");
      if (mark == std::string::npos ||
          std::sscanf(line.c_str() + mark, "Producer P%d.%d#%d;", &process,
                      &thread, &number) != 3 ||
          number < 0 || number >= kLines) {
        ++broken;
        continue;
      }
      const std::pair<int, int> producer(process, thread);
      std::vector<int>& counts = seen[producer];
      counts.resize(kLines);
      ++counts[number];
      auto previous = last.find(producer);
      // After 41 only 42 is in order. `last` is kept across files, which is why they must be read
      // from oldest to newest.
      if (previous != last.end() && previous->second + 1 != number) ++disorder;
      last[producer] = number;
    }
  }
  int lost = 0;
  int repeated = 0;
  for (const auto& producer : seen) {
    for (int count : producer.second) {
      if (count == 0) ++lost;
      if (count > 1) repeated += count - 1;
    }
  }
  // A producer that left no line at all has no entry in `seen`, so its 30,000 lines are added
  // here.
  lost += (kProcesses * kThreads - static_cast<int>(seen.size())) * kLines;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(broken, 0);
}

}  // namespace
