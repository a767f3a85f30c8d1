// A fixture that gives each test a fresh temporary working directory and
// frees the logger at the end, as the library works relative to the
// current directory ("Log/", "LogConfigs/").
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace norvtest {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The temporary directory (the current directory during the test).
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string oldDir_;
};

// Whole file as text; "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// Polls `condition` every few milliseconds until it holds or `timeout` ends.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Today's date as the log files name it, "YYYY-MM-DD".
std::string Today();
// Today's log file in `dir` (given with its "/"), by default the library's
// own: "Log/YYYY-MM-DD.log".
std::string TodaysLogPath(const std::string& dir = "Log/");

}  // namespace norvtest
