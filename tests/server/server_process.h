// Runs the built norvlog-server on a free loopback port for a test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace norvtest {

const char kServerPath[] = NORVLOGGER_BIN_DIR "/tools/norvlog-server/norvlog-server";

// Runs `argv` to its end; its exit code, or -1.
inline int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServerProcess {
 public:
  ~ServerProcess() {
    if (pid_ > 0) Stop();
  }

  // Starts the server with `args` and --port 0 and waits (bounded) for its
  // "listening on" line. False when it did not come.
  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kServerPath));
      static char port[] = "--port";
      static char zero[] = "0";
      argv.push_back(port);
      argv.push_back(zero);
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kServerPath, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    ReadUntil([this] { return output_.find('\n') != std::string::npos; },
              std::chrono::seconds(10));
    const std::string prefix = "listening on 127.0.0.1:";
    size_t end = output_.find('\n');
    if (end == std::string::npos || output_.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    port_ = std::atoi(output_.c_str() + prefix.size());
    return port_ > 0;
  }

  int Port() const { return port_; }

  // SIGTERM, then the exit code (or -1); Output() then holds all it printed.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    ReadUntil([] { return false; }, std::chrono::seconds(20));
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close(out_);
    out_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& Output() const { return output_; }

 private:
  // Reads standard output until `done` holds, the pipe ends or time is up.
  template <typename Done>
  void ReadUntil(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return;
      pollfd p{out_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string output_;
};

}  // namespace norvtest
