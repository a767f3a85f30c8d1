// The writer thread's throughput from the pending list to the log file, and
// the cost of one local line. Run it in a scratch directory: it writes under
// "Log/" and removes what it wrote.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/os_log.h"
#include "norvlogger/os_thread.h"
#include "norvlogger/write_log_thread.h"
#include "support/write_log_thread_test_peer.h"

namespace {

const char kStamp[] = "2024-03-05 09:07:09,042";
const std::string kText(100, 'x');

CLogObjectMessage* MakeRecord() {
  CLogObjectMessage* record = new CLogObjectMessage();
  record->HostName("Default");
  record->LogClassName("NorvLogger.Bench.Reader");
  record->LogMesssage(kText.c_str());
  record->LogLevel(INFO);
  record->LogCatalog(RUNNING);
  record->ThreadID(6700);
  record->LogTime(kStamp);
  return record;
}

void RemoveLogs() {
  // The appender keeps the file open; it must not go on writing to a
  // removed file.
  COsLog::GetInstance()->CloseFile();
  std::error_code ec;
  std::filesystem::remove_all("Log", ec);
}

// A writer whose "Default" settings, and the status monitor that they bring,
// exist before the timing starts: the monitor's first test cycle is a
// one-time wait of the first record, not a cost per record.
class QueueWriter : public CWriteLogThread {
 public:
  QueueWriter() : CWriteLogThread("bench", LOGHOST_CLIENT) {}
  void Settle() {
    GetLogConfig(nullptr);
    CCheckLSStatusThread* monitor =
        CWriteLogThreadTestPeer::Link(*this).GetServerThread(nullptr);
    while (monitor != nullptr &&
           monitor->LogServerStatus() == LOGSERVER_UNDETERMINED) {
      COsThread::Sleep(1);
    }
  }
  // The drain that Stop begins with: every queued record handed on.
  void Drain() {
    while (!CWriteLogThreadTestPeer::Drained(*this)) COsThread::Sleep(1);
  }
};

// Push state.range(1) records from state.range(0) producers into a running
// writer. With state.range(2) 1 the time runs until Stop returns, which also
// ends the status monitor (up to one of its 100 ms pauses); with 0 it runs
// until the writer has handed on every record, which is when every line is
// in the file.
void BM_WriterQueueToFile(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int total = static_cast<int>(state.range(1));
  const bool timeStop = state.range(2) != 0;
  const int perProducer = total / producers;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveLogs();
    std::vector<std::vector<CLogObjectMessage*>> records(producers);
    for (auto& list : records) {
      list.reserve(perProducer);
      for (int i = 0; i < perProducer; ++i) list.push_back(MakeRecord());
    }
    QueueWriter* writer = new QueueWriter();
    writer->Start();
    writer->Settle();
    state.ResumeTiming();

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([writer, &records, p] {
        for (CLogObjectMessage* record : records[p]) {
          writer->PushToLogList(record);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (timeStop) {
      writer->Stop();
    } else {
      writer->Drain();
    }

    state.PauseTiming();
    delete writer;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(perProducer) * producers);
  RemoveLogs();
}
BENCHMARK(BM_WriterQueueToFile)
    ->ArgNames({"producers", "records", "stop"})
    ->Args({1, 500000, 1})
    ->Args({8, 500000, 1})
    ->Args({1, 500000, 0})
    ->Args({8, 500000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One WriteLogToFile call: lookup, line, append, size check.
void BM_WriteLogToFile(benchmark::State& state) {
  RemoveLogs();
  CWriteLogThread writer("bench", LOGHOST_CLIENT);
  // Rolled parts keep the disk use bounded; the directory is removed after.
  writer.GetLogConfig(nullptr)->MaxLogFileSize(64);
  CLogObjectMessage* record = MakeRecord();
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.WriteLogToFile(record));
  }
  state.SetItemsProcessed(state.iterations());
  delete record;
  RemoveLogs();
}
BENCHMARK(BM_WriteLogToFile);

// One line as the writer thread handles it inside a batch: the same work,
// with the appends gathered into the batch buffer. The settings are looked
// up for every line, although a batch looks them up once per host.
void BM_BatchedLine(benchmark::State& state) {
  RemoveLogs();
  CWriteLogThread writer("bench", LOGHOST_CLIENT);
  CLogFileSink& files = CWriteLogThreadTestPeer::Files(writer);
  writer.GetLogConfig(nullptr)->MaxLogFileSize(64);
  CLogObjectMessage* record = MakeRecord();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        files.Append(record, writer.GetLogConfig(record->HostName()), true));
  }
  files.Flush();
  state.SetItemsProcessed(state.iterations());
  delete record;
  RemoveLogs();
}
BENCHMARK(BM_BatchedLine);

// The writer's own cost per record: a batch made on another thread (each
// record's lines last written by another core, as a producer leaves them),
// handed to the dispatch on this one, lines appended and records released.
void BM_DispatchBatch(benchmark::State& state) {
  RemoveLogs();
  QueueWriter writer;
  writer.Settle();
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    CWriteLogThread::LogList batch;
    batch.reserve(count);
    std::thread maker([&batch, count] {
      for (int i = 0; i < count; ++i) batch.push_back(MakeRecord());
    });
    maker.join();
    state.ResumeTiming();
    CWriteLogThreadTestPeer::ClientDispatch(writer, std::move(batch));
  }
  state.SetItemsProcessed(state.iterations() * count);
  RemoveLogs();
}
BENCHMARK(BM_DispatchBatch)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
