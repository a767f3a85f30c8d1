// Forwarding to a log server: serialising one message, and messages per
// second from WriteLog to the files of a norvlog-server on loopback (the
// server is started from the build tree, beside this program).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "norvlogger/log_object_message.h"
#include "norvlogger/norv_logger.h"
#include "norvlogger/norvlogger_c.h"
#include "server_rig.h"

namespace {

CLogObjectMessage SampleMessage() {
  CLogObjectMessage message;
  message.HostName("Default");
  message.LogClassName("Reader");
  message.ThreadID(6700);
  message.LogLevel(INFO);
  message.LogMesssage("Started reading the input file, 4096 bytes per block");
  return message;
}

void BM_SerializeToMemory(benchmark::State& state) {
  CLogObjectMessage message = SampleMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    char* text = nullptr;
    message.SerializeToMemory(&text);
    bytes += text != nullptr ? std::strlen(text) : 0;
    delete[] text;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeToMemory);

// Messages per second from WriteLog on `threads` threads until their lines
// are in the server's files.
void BM_ForwardToServer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int perIteration = 100000;
  Rig rig;
  std::string error;
  if (!rig.Start({}, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  size_t expected = 1;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([=] {
        for (int i = 0; i < perIteration / threads; ++i) {
          WriteLog("Bench", "Started reading the input file, 4096 bytes",
                   INFO);
        }
      });
    }
    for (std::thread& w : writers) w.join();
    expected += static_cast<size_t>(perIteration / threads) * threads;
    if (!rig.WaitForLines(rig.ServerLogPath(), expected,
                          std::chrono::seconds(60))) {
      state.SkipWithError("messages did not reach the server");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (perIteration / threads) *
                          threads);
}
BENCHMARK(BM_ForwardToServer)->Arg(1)->Arg(4)->UseRealTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
