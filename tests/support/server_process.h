// norvlog-server as a child process of a test: started on a free or given
// port with the test's options, stopped by a signal, its standard output
// kept. Used from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvtest {

const char kServerPath[] =
    NORVLOGGER_BIN_DIR "/tools/norvlog-server/norvlog-server";

// Runs `argv` (searched in PATH) to its end; its exit code, or -1.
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
  ServerProcess() = default;
  ~ServerProcess() { Stop(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with "--port `port`" (0: a free one) and `args`, a
  // server still running from an earlier Start killed first, and waits up
  // to 10 s for its line "listening on ADDR:PORT". False when it did not
  // come up.
  bool Start(const std::vector<std::string>& args, int port = 0) {
    Stop(SIGKILL);
    output_.clear();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all = {kServerPath, "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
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
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (output_.find('\n') == std::string::npos && fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      ReadSome(static_cast<int>(left));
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

  // Sends `signal` and waits up to 20 s for the process to end (then kills
  // it), reading its output meanwhile; then all it printed is in Output().
  // Its exit code; -1 when it was not running or did not exit by itself.
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    bool exited = true;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited = false;
        break;
      }
      ReadSome(10);
    }
    pid_ = -1;
    while (fd_ >= 0 && ReadSome(100)) {
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Output() const { return output_; }

  // A number that --stats printed, for example Count("messages"); -1 when
  // there is none.
  long Count(const std::string& what) const {
    size_t line = output_.rfind("connections ");
    if (line == std::string::npos) return -1;
    std::string stats = " " + output_.substr(line);
    size_t at = stats.find(" " + what + " ");
    if (at == std::string::npos) return -1;
    return std::atol(stats.c_str() + at + what.size() + 2);
  }

 private:
  // Reads what standard output has within `timeoutMs`; at its end (or on
  // an error) closes it. False when nothing came.
  bool ReadSome(int timeoutMs) {
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    char buffer[4096];
    ssize_t n = r < 0 ? -1 : read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string output_;
};

}  // namespace norvtest
