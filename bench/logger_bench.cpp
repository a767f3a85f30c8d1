// Cost to the calling thread of one write: the flat WriteLog and the first
// class-level overload with a short format. Runs in a temporary directory;
// the logger is freed (its queue drained) after every run, outside the
// measurement.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"

namespace {

// Moves the process into a fresh directory for its whole life and removes
// it at exit.
struct BenchDirectory {
  BenchDirectory() {
    char templ[] = "/tmp/norvlogger_bench.XXXXXX";
    if (mkdtemp(templ) != nullptr && chdir(templ) == 0) path = templ;
  }
  ~BenchDirectory() {
    CNorvLogger::FreeInstance();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
BenchDirectory g_directory;

void StartLogger(const benchmark::State&) { CNorvLogger::GetInstance(); }
void FreeLogger(const benchmark::State&) { CNorvLogger::FreeInstance(); }
// The writer stopped: every record is built, copied and released by the
// caller, which isolates the write path from the writer's frees.
void StopWriter(const benchmark::State&) {
  CNorvLogger::GetInstance()->WriterThread()->Stop();
}

void FlatWrite(int) { WriteLog("Bench", "a short message", INFO); }
void ClassWrite(int i) { CNorvLogger::WriteLog("Bench", INFO, "item %d done", i); }

template <void (*Write)(int)>
void BM_Write(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) Write(++i);
  state.SetItemsProcessed(state.iterations());
}

// Back to back: the writer falls behind and its queue grows during a run.
BENCHMARK_TEMPLATE(BM_Write, FlatWrite)
    ->Name("FlatWriteLog")
    ->Setup(StartLogger)->Teardown(FreeLogger)
    ->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Write, ClassWrite)
    ->Name("ClassLevelWriteLog")
    ->Setup(StartLogger)->Teardown(FreeLogger)
    ->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Write, FlatWrite)
    ->Name("FlatWriteLog/writer_stopped")
    ->Setup(StopWriter)->Teardown(FreeLogger)
    ->Threads(1)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Write, ClassWrite)
    ->Name("ClassLevelWriteLog/writer_stopped")
    ->Setup(StopWriter)->Teardown(FreeLogger)
    ->Threads(1)->UseRealTime();

}  // namespace
