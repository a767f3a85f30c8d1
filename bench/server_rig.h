// A norvlog-server from the build tree (beside the benchmark programs) in a
// temporary directory that is also the logger's current directory, with
// the logger's settings pointing at it. For the forwarding benchmarks.
#pragma once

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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/norvlogger_c.h"

namespace {

std::string BuildTreePath(const char* relative) {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  std::filesystem::path dir = std::filesystem::path(self).parent_path();
  return (dir / ".." / relative).string();
}

class Rig {
 public:
  // Starts the server with `args` after "--port 0 --dir srv", points the
  // logger at it and waits for a probe message to arrive.
  bool Start(const std::vector<std::string>& args, std::string& error) {
    const std::string server = BuildTreePath("tools/norvlog-server/norvlog-server");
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
    std::vector<std::string> all = {server, "--port", "0", "--dir", "srv"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(argv[0], argv.data());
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
    if (!WaitForLines(ServerLogPath(), 1, std::chrono::seconds(30))) {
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

  // The server's file of today's messages of the default host.
  static std::string ServerLogPath() { return "srv/Default/" + Date() + ".log"; }

  // Waits until the file at `path` holds `total` lines.
  bool WaitForLines(const std::string& path, size_t total,
                    std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountNewLines(path) >= total) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  struct Counted {
    size_t offset = 0;
    size_t lines = 0;
  };

  size_t CountNewLines(const std::string& path) {
    Counted& counted = counted_[path];
    std::ifstream in(path, std::ios::binary);
    if (!in) return counted.lines;
    in.seekg(static_cast<std::streamoff>(counted.offset));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      std::streamsize n = in.gcount();
      counted.lines += static_cast<size_t>(std::count(buffer, buffer + n, '\n'));
      counted.offset += static_cast<size_t>(n);
    }
    return counted.lines;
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
  std::map<std::string, Counted> counted_;
};

}  // namespace
