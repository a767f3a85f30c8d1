// The workloads of the comparison, shared by one small program per library.
// Each program runs one workload per process, in the current directory (a
// fresh temporary directory made by the driver), and prints its figures as
// "RESULT <name> <value>" lines that compare.py collects.
//
// A library plugs in as an adapter class:
//   bool Open(const harness::Options&, const std::string& target);
//   void Write(int thread, long sequence);   // one message, ~100 bytes
//   void Close();   // returns once every line is on disk (or sent)
// `target` is "127.0.0.1:PORT" for the forwarding workload, else empty.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// The same message for every library: two formatted arguments; the library
// adds the time stamp, the level and the thread.
#define HARNESS_PRINTF_FORMAT "request %ld handled for user %s, status ok"
#define HARNESS_FMT_FORMAT "request {} handled for user {}, status ok"
// Present in every message line and nowhere else: lines are counted by it.
const char kMarker[] = "handled for user";

inline const char* UserName(int thread) {
  static const char* const kNames[] = {
      "alice.martin", "bob.nakamura", "carol.okafor", "dave.fischer",
      "erin.kowalski", "frank.silva", "grace.lindqvist", "heidi.moreau"};
  return kNames[thread % 8];
}

struct Options {
  std::string workload;  // latency, throughput, memory or forward
  std::string api;       // the library's variant, e.g. "class" or "flat"
  int threads = 1;
  long count = 0;   // latency: calls per thread; otherwise messages in all
  long warmup = 0;  // latency: calls per thread before measuring
  std::string curve;   // latency: where to write the percentile curve
  std::string server;  // forward: the server program and its arguments
};

inline Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--workload") o.workload = value;
    else if (key == "--api") o.api = value;
    else if (key == "--threads") o.threads = std::atoi(value.c_str());
    else if (key == "--count") o.count = std::atol(value.c_str());
    else if (key == "--warmup") o.warmup = std::atol(value.c_str());
    else if (key == "--curve") o.curve = value;
    else if (key == "--server") o.server = value;
  }
  if (o.threads < 1) o.threads = 1;
  return o;
}

inline void Result(const char* name, double value) {
  std::printf("RESULT %s %.6g\n", name, value);
  std::fflush(stdout);
}

inline void Fail(const char* what) {
  std::printf("ERROR %s\n", what);
  std::fflush(stdout);
  std::exit(1);
}

// Time stamp counter, ordered against the code around it.
inline unsigned long long Ticks() {
  _mm_lfence();
  unsigned long long t = __rdtsc();
  _mm_lfence();
  return t;
}

inline double TicksPerNs() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point c0 = Clock::now();
  unsigned long long t0 = Ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Clock::time_point c1 = Clock::now();
  unsigned long long t1 = Ticks();
  double ns = std::chrono::duration<double, std::nano>(c1 - c0).count();
  return static_cast<double>(t1 - t0) / ns;
}

// Peak resident memory of this process, in KiB.
inline long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Lines holding the marker in every regular file below `dir`.
inline long CountLines(const std::string& dir) {
  long total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += CountLines(path);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(kMarker) != std::string::npos) ++total;
      }
    }
  }
  closedir(d);
  return total;
}

// Releases all threads at once.
class Gate {
 public:
  explicit Gate(int parties) : waiting_(parties) {}
  void ArriveAndWait() {
    int generation = generation_.load();
    if (waiting_.fetch_sub(1) == 1) {
      generation_.fetch_add(1);
    } else {
      while (generation_.load() == generation) std::this_thread::yield();
    }
  }

 private:
  std::atomic<int> waiting_;
  std::atomic<int> generation_{0};
};

// Producer threads stay alive until the logger is closed: a logger may keep
// references to a thread's own storage until it has written its messages.
class Parking {
 public:
  explicit Parking(int parties) : parties_(parties) {}
  void Park() {
    done_.fetch_add(1);
    while (!released_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void WaitAllParked() const {
    while (done_.load() < parties_) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  void Release() { released_.store(true); }

 private:
  const int parties_;
  std::atomic<int> done_{0};
  std::atomic<bool> released_{false};
};

// A server child process: started with its arguments; its first output
// line is "listening on ADDR:PORT", every later line one received message.
class Server {
 public:
  ~Server() { Stop(); }

  bool Start(const std::string& commandLine) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl("/bin/sh", "sh", "-c", ("exec " + commandLine).c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    std::string first;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') first += c;
    size_t colon = first.rfind(':');
    if (first.compare(0, 13, "listening on ") != 0 ||
        colon == std::string::npos) {
      return false;
    }
    address_ = first.substr(13);
    reader_ = std::thread([this] { Drain(); });
    return true;
  }

  const std::string& Address() const { return address_; }
  long Lines() const { return lines_.load(); }

  // Waits up to `seconds` for `lines` lines; true when they came.
  bool WaitFor(long lines, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration<double>(seconds);
    while (lines_.load() < lines) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void Drain() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      lines_.fetch_add(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string address_;
  std::atomic<long> lines_{0};
  std::thread reader_;
};

template <typename Adapter>
void RunLatency(Adapter& adapter, const Options& o) {
  const double ticksPerNs = TicksPerNs();
  std::vector<std::vector<unsigned long long>> samples(o.threads);
  for (auto& s : samples) s.resize(static_cast<size_t>(o.count));
  Gate warmed(o.threads);
  Parking parking(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      long sequence = 0;
      for (long i = 0; i < o.warmup; ++i) adapter.Write(t, sequence++);
      warmed.ArriveAndWait();
      unsigned long long* out = samples[t].data();
      for (long i = 0; i < o.count; ++i) {
        unsigned long long t0 = Ticks();
        adapter.Write(t, sequence++);
        unsigned long long t1 = Ticks();
        out[i] = t1 - t0;
        // Bursts of 20 calls with a short pause between them, as a program
        // that logs around its work does; the pause is not measured.
        if (i % 20 == 19) {
          unsigned long long until = Ticks() + static_cast<unsigned long long>(
                                                   2000 * ticksPerNs);
          while (Ticks() < until) _mm_pause();
        }
      }
      parking.Park();
    });
  }
  parking.WaitAllParked();
  adapter.Close();
  parking.Release();
  for (auto& th : threads) th.join();

  // Cost of the measurement itself, for the reader of the figures.
  std::vector<unsigned long long> empty(100000);
  for (auto& e : empty) {
    unsigned long long t0 = Ticks();
    unsigned long long t1 = Ticks();
    e = t1 - t0;
  }
  std::nth_element(empty.begin(), empty.begin() + empty.size() / 2,
                   empty.end());

  std::vector<unsigned long long> all;
  all.reserve(static_cast<size_t>(o.count) * o.threads);
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::vector<unsigned long long>().swap(samples[0]);
  std::sort(all.begin(), all.end());
  auto at = [&](double p) {
    size_t i = static_cast<size_t>(p / 100.0 * (all.size() - 1));
    return static_cast<double>(all[i]) / ticksPerNs;
  };
  Result("p50_ns", at(50));
  Result("p99_ns", at(99));
  Result("p99.9_ns", at(99.9));
  Result("max_ns", static_cast<double>(all.back()) / ticksPerNs);
  Result("timer_ns", static_cast<double>(empty[empty.size() / 2]) / ticksPerNs);
  if (!o.curve.empty()) {
    std::FILE* f = std::fopen(o.curve.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "percentile,ns\n");
      // Denser towards the tail, where the loggers differ.
      for (double q = 0; q < 6.0; q += 0.05) {
        double p = 100.0 * (1.0 - std::pow(10.0, -q));
        std::fprintf(f, "%.6f,%.1f\n", p, at(p));
      }
      std::fclose(f);
    }
  }
  Result("lines", static_cast<double>(CountLines(".")));
  Result("expected", static_cast<double>((o.count + o.warmup) * o.threads));
}

// Messages per second from the first write until Close returned.
template <typename Adapter>
double RunBurst(Adapter& adapter, const Options& o) {
  Gate start(o.threads + 1);
  Parking parking(o.threads);
  std::vector<std::thread> threads;
  const long perThread = o.count / o.threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      start.ArriveAndWait();
      for (long i = 0; i < perThread; ++i) adapter.Write(t, i);
      parking.Park();
    });
  }
  start.ArriveAndWait();
  auto t0 = std::chrono::steady_clock::now();
  parking.WaitAllParked();
  auto t1 = std::chrono::steady_clock::now();
  adapter.Close();
  auto t2 = std::chrono::steady_clock::now();
  parking.Release();
  for (auto& th : threads) th.join();
  double seconds = std::chrono::duration<double>(t2 - t0).count();
  Result("write_s", std::chrono::duration<double>(t1 - t0).count());
  Result("total_s", seconds);
  Result("msgs_per_s", static_cast<double>(perThread * o.threads) / seconds);
  return seconds;
}

template <typename Adapter>
int Main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  Adapter adapter;
  if (o.workload == "latency") {
    if (!adapter.Open(o, "")) Fail("open");
    RunLatency(adapter, o);
  } else if (o.workload == "throughput") {
    if (!adapter.Open(o, "")) Fail("open");
    RunBurst(adapter, o);
    Result("lines", static_cast<double>(CountLines(".")));
    Result("expected", static_cast<double>(o.count / o.threads * o.threads));
  } else if (o.workload == "memory") {
    Result("start_rss_kb", static_cast<double>(PeakRssKb()));
    if (!adapter.Open(o, "")) Fail("open");
    RunBurst(adapter, o);
    Result("peak_rss_kb", static_cast<double>(PeakRssKb()));
    Result("lines", static_cast<double>(CountLines(".")));
    Result("expected", static_cast<double>(o.count / o.threads * o.threads));
  } else if (o.workload == "forward") {
    Server server;
    if (o.server.empty() || !server.Start(o.server)) Fail("server");
    if (!adapter.Open(o, server.Address())) Fail("open");
    // The link is up (a first message reached the server) before timing.
    adapter.Write(0, -1);
    if (!server.WaitFor(1, 60.0)) Fail("no first message at the server");
    RunBurst(adapter, o);
    const long expected = o.count / o.threads * o.threads + 1;
    auto t0 = std::chrono::steady_clock::now();
    bool all = server.WaitFor(expected, 120.0);
    Result("drain_s", std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - t0)
                          .count());
    Result("lines", static_cast<double>(server.Lines()));
    Result("expected", static_cast<double>(expected));
    if (!all) std::printf("WARN not every message reached the server\n");
    server.Stop();
  } else {
    Fail("unknown workload");
  }
  return 0;
}

}  // namespace harness
