// Relaying to rsyslog: messages per second from WriteLog through a
// norvlog-server with --relay to the output file of an rsyslogd, all on
// loopback. Needs rsyslogd with its imrelp module (Debian's rsyslog and
// rsyslog-relp) and a server built with librelp; skipped otherwise.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/norvlogger_c.h"
#include "server/frame_listener.h"
#include "server_rig.h"

extern char** environ;

namespace {

// rsyslogd in the foreground in the current directory: imrelp on `port`,
// every message as it came to rsyslog/received.log.
class Receiver {
 public:
  bool Start(int port, std::string& error) {
    const char* program = "/usr/sbin/rsyslogd";
    if (access(program, X_OK) != 0) {
      error = "rsyslogd not installed";
      return false;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    const std::string dir = std::string(cwd) + "/rsyslog";
    std::filesystem::create_directories(dir + "/work");
    std::ofstream(dir + "/rsyslog.conf")
        << "global(workDirectory=\"" << dir << "/work\" maxMessageSize=\"64k\")\n"
        << "module(load=\"imrelp\")\n"
        << "main_queue(queue.type=\"Direct\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
        << "action(type=\"omfile\" file=\"" << dir
        << "/received.log\" template=\"raw\")\n";
    std::vector<std::string> args = {program, "-n", "-f", dir + "/rsyslog.conf",
                                     "-i", dir + "/rsyslogd.pid"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      error = "cannot start rsyslogd";
      return false;
    }
    return true;
  }
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static std::string OutputPath() { return "rsyslog/received.log"; }

 private:
  pid_t pid_ = -1;
};

// Messages per second from WriteLog on `threads` threads until rsyslog has
// written them.
void BM_RelayToRsyslog(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int perIteration = 200000;
  const int port = norvtest::UnusedPort();
  Rig rig;
  Receiver receiver;
  std::string error;
  if (!rig.Start({"--relay", "relp://127.0.0.1:" + std::to_string(port)}, error) ||
      !receiver.Start(port, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  size_t expected = 1;
  if (!rig.WaitForLines(Receiver::OutputPath(), expected, std::chrono::seconds(30))) {
    state.SkipWithError("the probe did not reach rsyslog (is the relay built?)");
    return;
  }
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([=] {
        for (int i = 0; i < perIteration / threads; ++i) {
          WriteLog("Bench", "Started reading the input file, 4096 bytes", INFO);
        }
      });
    }
    for (std::thread& w : writers) w.join();
    expected += static_cast<size_t>(perIteration / threads) * threads;
    if (!rig.WaitForLines(Receiver::OutputPath(), expected, std::chrono::seconds(120))) {
      state.SkipWithError("messages did not reach rsyslog");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (perIteration / threads) * threads);
}
BENCHMARK(BM_RelayToRsyslog)->Arg(1)->Arg(4)->UseRealTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
