// Costs of the records on the write path: building a message the way a
// write does, copying it for the writer and releasing both; its log line;
// and its XML form for a log server.
#include <benchmark/benchmark.h>

#include <string>

#include "norvlogger/log_object_message.h"

namespace {

const char kClassName[] = "NorvLogger.Bench.Reader";
const std::string kText(100, 'x');

void FillAsAWrite(CLogObjectMessage& record) {
  record.LogClassName(kClassName);
  record.LogMesssage(kText.c_str());
  record.LogLevel(INFO);
  record.LogCatalog(RUNNING);
  record.ErrorCode(-3);
  record.ThreadID(6700);
  record.HostName("Default");
}

void BM_BuildCopyRelease(benchmark::State& state) {
  for (auto _ : state) {
    CLogObjectMessage* record = new CLogObjectMessage();
    FillAsAWrite(*record);
    CLogObjectMessage* queued = new CLogObjectMessage(*record);
    delete record;
    benchmark::DoNotOptimize(queued);
    delete queued;
  }
}
BENCHMARK(BM_BuildCopyRelease)->ThreadRange(1, 4);

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    CLogObjectMessage record;
    FillAsAWrite(record);
    benchmark::DoNotOptimize(record.LogMesssage());
  }
}
BENCHMARK(BM_Build);

// The stamp of every record; formatted by hand rather than with snprintf.
void BM_SetLogTime(benchmark::State& state) {
  CLogObjectMessage record;
  for (auto _ : state) {
    char* stamp = nullptr;
    record.SetLogTime(&stamp);
    benchmark::DoNotOptimize(stamp);
    delete[] stamp;
  }
}
BENCHMARK(BM_SetLogTime);

void BM_GenerateLogData(benchmark::State& state) {
  CLogObjectMessage record;
  FillAsAWrite(record);
  for (auto _ : state) {
    std::string line = record.GenerateLogData();
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_GenerateLogData);

void BM_AppendLogDataToBuffer(benchmark::State& state) {
  CLogObjectMessage record;
  FillAsAWrite(record);
  std::string buffer;
  buffer.reserve(1 << 16);
  for (auto _ : state) {
    if (buffer.size() > 60000) buffer.clear();
    record.AppendLogData(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_AppendLogDataToBuffer);

void BM_SerializeToMemory(benchmark::State& state) {
  CLogObjectMessage record;
  FillAsAWrite(record);
  for (auto _ : state) {
    char* text = nullptr;
    record.SerializeToMemory(&text);
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
}
BENCHMARK(BM_SerializeToMemory);

}  // namespace
