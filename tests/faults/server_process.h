// norvlog-server as a child process of a test: started on a free or given
// port, stopped by a signal, its standard output kept.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace norvtest {

inline std::string ServerProgram() {
  return std::string(NORVLOGGER_BIN_DIR) +
         "/tools/norvlog-server/norvlog-server";
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server writing below `dir` on `port` (0: a free one) with
  // --stats and `extra` options, and waits up to 10 s for its line
  // "listening on ADDR:PORT". False when it did not come up.
  bool Start(const std::string& dir, int port = 0,
             const std::vector<std::string>& extra = {}) {
    Stop(SIGKILL);
    output_.clear();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {
        ServerProgram(), "--port", std::to_string(port),
        "--dir",         dir,      "--stats"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int r =
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (r != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    fd_ = out[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) break;
    }
    const std::string kListening = "listening on ";
    size_t at = output_.find(kListening);
    size_t end = output_.find('\n');
    size_t colon = output_.rfind(':', end);
    if (at == std::string::npos || end == std::string::npos ||
        colon == std::string::npos || colon < at) {
      Stop(SIGKILL);
      return false;
    }
    port_ = std::atoi(output_.c_str() + colon + 1);
    return port_ > 0;
  }

  // Sends `signal` and waits up to 20 s for the process to end; then the
  // rest of its output is in Output(). True when it ended with status 0.
  bool Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return false;
    kill(pid_, signal);
    int status = -1;
    bool ended =
        WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                std::chrono::seconds(20));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    while (fd_ >= 0 && ReadSome(100)) {
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  const std::string& Output() const { return output_; }

  // A number that --stats printed, for example Count("messages").
  long Count(const std::string& what) const {
    size_t line = output_.rfind("connections ");
    if (line == std::string::npos) return -1;
    std::string stats = " " + output_.substr(line);
    size_t at = stats.find(" " + what + " ");
    if (at == std::string::npos) return -1;
    return std::atol(stats.c_str() + at + what.size() + 2);
  }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string output_;
};

}  // namespace norvtest
