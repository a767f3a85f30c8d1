// Hosts whose macros carry the enumerators' names (DEBUG, ERROR, VERSION,
// String, ...): each kind of macro has a translation unit of its own, made
// by tests.cmake, that includes the public headers under those macros and
// writes through them; here the lines it wrote are checked.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "logger/logger_test_support.h"
#include "support/temp_dir.h"

void HostMacrosWriteEmpty(const char* text);
void HostMacrosWriteNumeric(const char* text);
void HostMacrosWriteFunction(const char* text);

namespace {

struct MacroKind {
  const char* name;
  void (*write)(const char* text);
};

const MacroKind kKinds[] = {
    {"Empty", HostMacrosWriteEmpty},
    {"Numeric", HostMacrosWriteNumeric},
    {"Function", HostMacrosWriteFunction},
};

void PrintTo(const MacroKind& kind, std::ostream* out) { *out << kind.name; }

class HostMacrosTest : public norvtest::TempDirTest,
                       public ::testing::WithParamInterface<MacroKind> {};

TEST_P(HostMacrosTest, WritesTheLinesItNamed) {
  const std::string host = std::string("Host") + GetParam().name;
  GetParam().write("under the host's macros");
  CNorvLogger::FreeInstance();

  std::vector<std::string> lines = loggertest::ReadLines(norvtest::TodaysLogPath());
  ASSERT_EQ(lines.size(), 3u);
  const std::string ends[] = {
      "] WARNING OPERATION 7 " + host + " under the host's macros ",
      "] INFO VERSION 0 " + host + " under the host's macros ",
      "] ERROR COMMUNICATION -2 " + host + " under the host's macros ",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& end = ends[i];
    EXPECT_TRUE(lines[i].size() > end.size() &&
                lines[i].compare(lines[i].size() - end.size(), end.size(), end) == 0)
        << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostMacrosTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<MacroKind>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
