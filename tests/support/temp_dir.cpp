/*
 * Gives each test its own working directory and supplies the file, polling and date helpers that
 * tests share. SetUp notes the old directory, then makes and enters a new one; TearDown frees the
 * logger, goes back and deletes it. The current directory belongs to the whole process, so
 * relative log paths lead into the test's own.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "norvlogger/norv_logger.h"

namespace norvtest {

void TempDirTest::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  oldDir_ = cwd;
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/norvtest.XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so dir_ is set only afterwards.
  ASSERT_NE(mkdtemp(&templ[0]), nullptr);
  dir_ = templ;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void TempDirTest::TearDown() {
  CNorvLogger::FreeInstance();
  if (!oldDir_.empty()) {
    (void)!chdir(oldDir_.c_str());
  }
  // NORVTEST_KEEP with any value, even an empty one, keeps the directory.
  if (!dir_.empty() && std::getenv("NORVTEST_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // One last check counts a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

std::string TodaysLogPath(const std::string& dir) {
  return dir + Today() + ".log";
}

}  // namespace norvtest
