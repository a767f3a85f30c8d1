// Costs of the OS layer on the write path: a time stamp, the conversion of
// a host's text, the diagnostic output without a sink, an append to the
// kept log file, and a GUID for a thread name.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "norvlogger/os_log.h"
#include "os/os_encoding.h"
#include "os/os_guid.h"
#include "os/os_string.h"
#include "os/os_system_time.h"

namespace {

void BM_GetSystemTime(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(COsSystemTime::GetSystemTime());
  }
}
BENCHMARK(BM_GetSystemTime)->ThreadRange(1, 8);

void Convert(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    char* out = nullptr;
    COsEncoding::AnsiToUTF8(text.c_str(), nullptr, &out);
    benchmark::DoNotOptimize(out);
    COsString::Release(&out);
  }
}

void BM_AnsiToUTF8Ascii(benchmark::State& state) {
  Convert(state, std::string(100, 'x'));
}
BENCHMARK(BM_AnsiToUTF8Ascii)->ThreadRange(1, 8);

void BM_AnsiToUTF8Windows1252(benchmark::State& state) {
  setenv("LC_ALL", "C", 1);
  Convert(state, std::string(90, 'x') + std::string(10, '\xE9'));
}
BENCHMARK(BM_AnsiToUTF8Windows1252)->ThreadRange(1, 8);

void BM_WriteLogToPortWithoutSink(benchmark::State& state) {
  const std::string line(120, 'x');
  for (auto _ : state) COsLog::GetInstance()->WriteLogToPort(line);
}
BENCHMARK(BM_WriteLogToPortWithoutSink);

void BM_WriteLogToFile(benchmark::State& state) {
  char dir[] = "/tmp/norvbench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/Log/bench.log";
  const std::string line(120, 'x');
  for (auto _ : state) COsLog::GetInstance()->WriteLogToFile(path, line + "\n");
  COsLog::GetInstance()->CloseFile();
  unlink(path.c_str());
  rmdir((std::string(dir) + "/Log").c_str());
  rmdir(dir);
}
BENCHMARK(BM_WriteLogToFile);

void BM_NewGuid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(COsGuid::NewGuid());
}
BENCHMARK(BM_NewGuid);

}  // namespace
