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

std::string ServerPath() {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::filesystem::path dir = std::filesystem::path(self).parent_path();
  return (dir / ".." / "tools" / "norvlog-server" / "norvlog-server").string();
}

// A norvlog-server in a temporary directory that is also the logger's
// current directory.
class Rig {
 public:
  bool Start(std::string& error) {
    const std::string server = ServerPath();
    if (access(server.c_str(), X_OK) != 0) {
      error = "norvlog-server not built: " + server;
      return false;
    }
    char templ[] = "/tmp/norvbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir_ = templ;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) oldDir_ = cwd;
    if (chdir(dir_.c_str()) != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(server.c_str(), server.c_str(), "--port", "0", "--dir", "srv",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 &&
           read(out_, &c, 1) == 1) {
      line += c;
    }
    const char* colon = std::strrchr(line.c_str(), ':');
    if (colon == nullptr) {
      error = "norvlog-server did not start";
      return false;
    }
    const std::string port = std::to_string(std::atoi(colon + 1));
    SetConfig("LogServerIP", "127.0.0.1");
    SetConfig("ServerPort", port.c_str());
    SetConfig("ServerUsed", "true");
    // Once this one is at the server, the settings have reached the writer.
    WriteLog("Bench", "probe", INFO);
    if (!WaitForLines(1, std::chrono::seconds(30))) {
      error = "the probe did not reach the server";
      return false;
    }
    return true;
  }

  ~Rig() {
    LogFree();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!oldDir_.empty()) (void)!chdir(oldDir_.c_str());
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Waits until the server's files hold `total` lines in all.
  bool WaitForLines(size_t total, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      CountNewLines();
      if (lines_ >= total) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void CountNewLines() {
    const std::string path = "srv/Default/" + Date() + ".log";
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      std::streamsize n = in.gcount();
      lines_ += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
      offset_ += static_cast<size_t>(n);
    }
  }
  static std::string Date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
  }

  std::string dir_;
  std::string oldDir_;
  pid_t pid_ = -1;
  int out_ = -1;
  size_t offset_ = 0;
  size_t lines_ = 0;
};

// Messages per second from WriteLog on `threads` threads until their lines
// are in the server's files.
void BM_ForwardToServer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int perIteration = 100000;
  Rig rig;
  std::string error;
  if (!rig.Start(error)) {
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
    if (!rig.WaitForLines(expected, std::chrono::seconds(60))) {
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
