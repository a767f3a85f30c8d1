// The flat functions as a host sees them: loaded from the built shared
// library by name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger_test_support.h"
#include "norvlogger/os_thread.h"
#include "support/temp_dir.h"

namespace {

typedef bool (*WriteLogExFn)(const char*, const char*, int, int, int, int);
typedef bool (*WriteLogFn)(const char*, const char*, int);
typedef bool (*SetConfigFn)(const char*, const char*);
typedef void (*LogFreeFn)();
typedef void (*ClassWriteFn)(const char*, ELogLevel, const char*, ...);

const char kSetConfigMember[] = "_ZN11CNorvLogger9SetConfigEPKcS1_";
const char kFreeInstanceMember[] = "_ZN11CNorvLogger12FreeInstanceEv";
const char kClassWriteMember[] = "_ZN11CNorvLogger8WriteLogEPKc9ELogLevelS1_z";

struct Library {
  void* handle = nullptr;
  WriteLogExFn writeLogEx = nullptr;
  WriteLogFn writeLog = nullptr;
  SetConfigFn setConfig = nullptr;
  LogFreeFn logFree = nullptr;

  bool Open() {
    handle = dlopen(NORVLOGGER_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    writeLogEx = reinterpret_cast<WriteLogExFn>(dlsym(handle, "WriteLogEx"));
    writeLog = reinterpret_cast<WriteLogFn>(dlsym(handle, "WriteLog"));
    setConfig = reinterpret_cast<SetConfigFn>(dlsym(handle, "SetConfig"));
    logFree = reinterpret_cast<LogFreeFn>(dlsym(handle, "LogFree"));
    return writeLogEx && writeLog && setConfig && logFree;
  }
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The numbers that the lines of class `name` carry, in file order.
std::vector<int> NumbersOf(const std::vector<std::string>& lines,
                           const std::string& name) {
  std::vector<int> numbers;
  const std::string key = " " + name + " ";
  for (const std::string& line : lines) {
    size_t at = line.find(key);
    if (at != std::string::npos) {
      numbers.push_back(std::atoi(line.c_str() + at + key.size()));
    }
  }
  return numbers;
}

std::vector<int> Sequence(int count) {
  std::vector<int> numbers(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = i;
  return numbers;
}

class FlatFunctionsTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    norvtest::TempDirTest::SetUp();
    ASSERT_TRUE(lib_.Open()) << dlerror();
  }
  void TearDown() override {
    if (lib_.logFree != nullptr) lib_.logFree();
    norvtest::TempDirTest::TearDown();
  }
  std::vector<std::string> DaysLines() {
    return loggertest::ReadLines(norvtest::TodaysLogPath());
  }

  Library lib_;
};

TEST_F(FlatFunctionsTest, WriteLogReachesTheDaysFile) {
  EXPECT_TRUE(lib_.writeLog("Reader", "Started", 3));
  lib_.logFree();
  std::vector<std::string> lines = DaysLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(loggertest::IsLogLine(lines[0], COsThread::GetCurrentThreadId(),
                                     "INFO RUNNING 0 Reader Started "))
      << lines[0];
}

TEST_F(FlatFunctionsTest, LevelsAndCatalogsWithoutANameAreRefused) {
  ASSERT_TRUE(lib_.setConfig("LogLevel", "ALL"));  // let every level through
  size_t accepted = 0;
  for (int level = -1; level <= 8; ++level) {
    for (int catalog = -1; catalog <= 5; ++catalog) {
      bool named = level >= 1 && level <= 6 && catalog >= 0 && catalog <= 4;
      EXPECT_EQ(lib_.writeLogEx("Lvl", "x", level, 0, catalog, -2), named)
          << level << " " << catalog;
      if (named) ++accepted;
    }
    EXPECT_EQ(lib_.writeLog("Lvl", "y", level), level >= 1 && level <= 6) << level;
    if (level >= 1 && level <= 6) ++accepted;
  }
  lib_.logFree();
  std::string text = norvtest::ReadFile(norvtest::TodaysLogPath());
  std::vector<std::string> lines = DaysLines();
  ASSERT_EQ(lines.size(), accepted);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(lines[0].find("] TRACE VERSION -2 Lvl x "), std::string::npos) << lines[0];
  EXPECT_NE(lines.back().find("] FATAL RUNNING 0 Lvl y "), std::string::npos) << lines.back();
  for (const std::string& line : lines) {
    EXPECT_TRUE(EndsWith(line, " Lvl x ") || EndsWith(line, " Lvl y ")) << line;
  }
}

TEST_F(FlatFunctionsTest, TextKindsAndMissingTexts) {
  EXPECT_TRUE(lib_.writeLogEx("Hex", "abc", INFO, 1, RUNNING, 0));
  EXPECT_TRUE(lib_.writeLogEx("NoText", "abc", INFO, 2, RUNNING, 0));
  EXPECT_TRUE(lib_.writeLogEx(nullptr, "anonymous", INFO, 0, RUNNING, 0));
  EXPECT_TRUE(lib_.writeLog("NullText", nullptr, INFO));
  lib_.logFree();
  std::vector<std::string> lines = DaysLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(EndsWith(lines[0], "] INFO RUNNING 0 Hex 616263 ")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "] INFO RUNNING 0 NoText ")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], "] INFO RUNNING 0 anonymous ")) << lines[2];
  EXPECT_TRUE(EndsWith(lines[3], "] INFO RUNNING 0 NullText ")) << lines[3];
}

TEST_F(FlatFunctionsTest, ClassNameIsStoredInUtf8) {
  // The plain C locale reads narrow texts as Windows-1252.
  setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(lib_.writeLog("Caf\xE9", "na\xEFve", INFO));
  lib_.logFree();
  std::string text = norvtest::ReadFile(norvtest::TodaysLogPath());
  EXPECT_NE(text.find("Caf\xC3\xA9 na\xC3\xAFve "), std::string::npos) << text;
}

// Cron jobs and services often run without LANG, yet pass UTF-8; and a text
// that holds line ends still makes one line.
TEST_F(FlatFunctionsTest, CLocaleKeepsUtf8AndATextStaysOneLine) {
  setenv("LC_ALL", "C", 1);
  EXPECT_TRUE(lib_.writeLog("Caf\xC3\xA9", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC", INFO));
  EXPECT_TRUE(lib_.writeLog("Forger", "a\n2024-03-05 09:07:09,042 [0x00000001] FATAL RUNNING 0 x\r\nb", INFO));
  lib_.logFree();
  std::vector<std::string> lines = DaysLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], "] INFO RUNNING 0 Caf\xC3\xA9 h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC ")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "] INFO RUNNING 0 Forger a\\n2024-03-05 09:07:09,042 [0x00000001] FATAL RUNNING 0 x\\r\\nb "))
      << lines[1];
}

TEST_F(FlatFunctionsTest, SetConfigAndLogFreeAreTheStaticMembers) {
  EXPECT_EQ(reinterpret_cast<void*>(lib_.setConfig), dlsym(lib_.handle, kSetConfigMember));
  EXPECT_EQ(reinterpret_cast<void*>(lib_.logFree), dlsym(lib_.handle, kFreeInstanceMember));
  EXPECT_TRUE(lib_.setConfig("RollingDays", "5"));
  EXPECT_TRUE(lib_.setConfig("RollingDays", "5"));
  EXPECT_FALSE(lib_.setConfig("RollingDays", "0"));
  EXPECT_FALSE(lib_.setConfig("Nope", "5"));
  EXPECT_FALSE(lib_.setConfig(nullptr, nullptr));
}

TEST_F(FlatFunctionsTest, LogFreeBeforeAnyCallAndTwiceDoesNothing) {
  lib_.logFree();
  EXPECT_FALSE(norvtest::FileExists("LogConfigs"));
  EXPECT_TRUE(lib_.writeLog("Once", "x", INFO));
  lib_.logFree();
  lib_.logFree();
  EXPECT_EQ(DaysLines().size(), 1u);
  EXPECT_TRUE(lib_.writeLog("Again", "y", INFO));  // a new logger
  lib_.logFree();
  EXPECT_EQ(DaysLines().size(), 2u);
}

// The child of a fork, made while a host thread keeps writing, logs through
// the flat functions and frees its logger; the parent keeps logging, and
// the lines it had queued at the fork are written once, by the parent.
TEST_F(FlatFunctionsTest, ChildOfAForkLogsAndFreesItsOwnLogger) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector does not follow threads made after a fork";
#elif defined(__SANITIZE_ADDRESS__)
  // Its allocator keeps its own locks across fork(): a child may hang in
  // malloc when another thread of the parent was allocating.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork safe";
#endif
  const int kBefore = 3000;
  const int kEach = 1000;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) lib_.writeLog("Busy", "busy", INFO);
  });
  for (int i = 0; i < kBefore; ++i) lib_.writeLog("Before", std::to_string(i).c_str(), INFO);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    for (int i = 0; i < kEach; ++i) {
      if (!lib_.writeLog("Child", std::to_string(i).c_str(), INFO)) _exit(2);
    }
    lib_.logFree();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < kEach; ++i) lib_.writeLog("After", std::to_string(i).c_str(), INFO);
  stop.store(true);
  busy.join();
  int status = loggertest::WaitForChild(pid);
  EXPECT_TRUE(loggertest::EndedWell(status)) << status;
  lib_.logFree();
  std::vector<std::string> lines = DaysLines();
  EXPECT_EQ(NumbersOf(lines, "Before"), Sequence(kBefore));
  EXPECT_EQ(NumbersOf(lines, "Child"), Sequence(kEach));
  EXPECT_EQ(NumbersOf(lines, "After"), Sequence(kEach));
}

// Runs `body` in a child process (in its own working directory) and returns
// its wait status; the child is killed if it has not ended within the bound.
int RunChild(void (*body)(Library&)) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    Library lib;
    if (!lib.Open()) _exit(90);
    body(lib);
    _exit(91);  // the body ends the process itself
  }
  return loggertest::WaitForChild(pid);
}

// Host threads keep writing, through both paths, while the process exits.
void ExitWhileWriting(Library& lib) {
  auto classWrite =
      reinterpret_cast<ClassWriteFn>(dlsym(lib.handle, kClassWriteMember));
  if (classWrite == nullptr) _exit(92);
  for (int t = 0; t < 2; ++t) {
    std::thread([&lib, classWrite] {
      for (;;) {
        lib.writeLog("Flat", "busy", INFO);
        classWrite("Class", INFO, "%s", "busy");
      }
    }).detach();
  }
  std::string path = norvtest::TodaysLogPath();
  norvtest::WaitFor([&] { return norvtest::FileExists(path); });
  std::exit(0);
}

// The host stops its threads and unloads the library while the writer still
// has records to write, then exits.
void UnloadWithoutLogFree(Library& lib) {
  std::thread host([&lib] {
    for (int i = 0; i < 5000; ++i) lib.writeLog("Flat", "busy", INFO);
  });
  host.join();
  dlclose(lib.handle);
  std::exit(0);
}

const int kQueuedAtExit = 20000;

// A thread of the host ends the process with exit(), as a library that the
// host does not own may, while the main thread waits for it and two others
// keep writing.
void ExitFromAnotherThread(Library& lib) {
  for (int i = 0; i < kQueuedAtExit; ++i) {
    if (!lib.writeLog("Queued", std::to_string(i).c_str(), INFO)) _exit(93);
  }
  for (int t = 0; t < 2; ++t) {
    std::thread([&lib] {
      for (;;) lib.writeLog("Busy", "busy", INFO);
    }).detach();
  }
  std::thread([] { std::exit(0); }).join();
  _exit(94);  // not reached: the process ends inside the join
}

class FlatExitTest : public norvtest::TempDirTest {};

TEST_F(FlatExitTest, ExitFromAnotherThreadWritesEveryQueuedLine) {
  int status = RunChild(ExitFromAnotherThread);
  ASSERT_TRUE(loggertest::EndedWell(status)) << status;
  std::vector<std::string> lines = loggertest::ReadLines(norvtest::TodaysLogPath());
  EXPECT_EQ(NumbersOf(lines, "Queued"), Sequence(kQueuedAtExit));
}

TEST_F(FlatExitTest, ExitWithoutLogFreeIsHarmless) {
  int status = RunChild(ExitWhileWriting);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FlatExitTest, UnloadAndExitWithoutLogFreeIsHarmless) {
  int status = RunChild(UnloadWithoutLogFree);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The library stays mapped after dlclose and writes its queue at exit.
  EXPECT_EQ(loggertest::ReadLines(norvtest::TodaysLogPath()).size(), 5000u);
}

}  // namespace
