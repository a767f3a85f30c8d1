#include "norvlogger/check_ls_status_thread.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_listener.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FrameListener;
using norvtest::WaitFor;

CLogSettings Settings(int port, bool used) {
  CLogSettings settings;
  settings.HostName("HostA");
  settings.LogServerIP("127.0.0.1");
  settings.LogServerPort(port);
  settings.ServerUsed(used);
  return settings;
}

TEST(CheckLSStatusThreadTest, ReachableServerGetsOneHeartbeatPerCycle) {
  FrameListener listener;
  CLogSettings settings = Settings(listener.Port(), true);
  CCheckLSStatusThread monitor("monitor-id", &settings);
  // The monitor keeps its own copy.
  settings.HostName("Changed");
  EXPECT_STREQ(monitor.HostName(), "HostA");
  EXPECT_EQ(monitor.Name(), "NorvLogger.CCheckLSStatusThread");
  EXPECT_EQ(monitor.ID(), "monitor-id");
  EXPECT_EQ(monitor.LogServerStatus(), LOGSERVER_UNDETERMINED);

  monitor.Start();
  ASSERT_TRUE(WaitFor([&] {
    return monitor.LogServerStatus() == LOGSERVER_REACHABLE;
  }));
  ASSERT_TRUE(WaitFor([&] { return listener.Finished() >= 1; }));
  // Exactly the 13 bytes of a heartbeat, and nothing else, per connection.
  EXPECT_EQ(listener.Connections()[0], norvtest::HeartbeatBytes());
  // Only the writer marks the settings as delivered.
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNDETERMINED);
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
}

TEST(CheckLSStatusThreadTest, ServerNotUsedIsUnreachableWithoutConnecting) {
  FrameListener listener;
  CLogSettings settings = Settings(listener.Port(), false);
  CCheckLSStatusThread monitor("monitor-id", &settings);
  monitor.Start();
  ASSERT_TRUE(WaitFor([&] {
    return monitor.LogServerStatus() == LOGSERVER_UNREACHABLE;
  }));
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);
  monitor.Stop();
  EXPECT_EQ(listener.Accepted(), 0u);
}

// Slow by the fixed pauses: a failed cycle is three connections of three
// refused attempts with a 1 s pause each, and the next cycle follows 2.9 s
// later.
TEST(CheckLSStatusThreadTest, RecoveryKeepsPreviousStatusUnreachable) {
  const int port = norvtest::UnusedPort();
  CLogSettings settings = Settings(port, true);
  CCheckLSStatusThread monitor("monitor-id", &settings);
  monitor.Start();
  ASSERT_TRUE(WaitFor(
      [&] { return monitor.LogServerStatus() == LOGSERVER_UNREACHABLE; },
      std::chrono::seconds(20)));
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);

  FrameListener listener(FrameListener::kRecord, port);
  ASSERT_TRUE(WaitFor(
      [&] { return monitor.LogServerStatus() == LOGSERVER_REACHABLE; },
      std::chrono::seconds(20)));
  // The writer must send the settings again before its next message.
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);
  monitor.Stop();
}

// A loopback server that resets every connection once it has read the
// heartbeat, noting when.
class ResettingServer {
 public:
  ResettingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        // The heartbeat is read, so that the connection itself came about.
        timeval wait{2, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char heartbeat[13];
        size_t got = 0;
        while (got < sizeof(heartbeat)) {
          ssize_t n = ::recv(peer, heartbeat + got, sizeof(heartbeat) - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        linger hard{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        const auto tested = std::chrono::steady_clock::now();
        ::close(peer);
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(tested);
      }
    });
  }
  ~ResettingServer() {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

// A server that takes the connection but not the heartbeat: three tries,
// then the next cycle comes after about 0.9 s instead of 2.9 s.
TEST(CheckLSStatusThreadTest, FailedHeartbeatRetriesSoon) {
  ResettingServer server;
  CLogSettings settings = Settings(server.Port(), true);
  CCheckLSStatusThread monitor("monitor-id", &settings);
  monitor.Start();
  ASSERT_TRUE(WaitFor([&] { return server.Times().size() >= 4; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(monitor.LogServerStatus(), LOGSERVER_UNREACHABLE);
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);
  monitor.Stop();
  const auto times = server.Times();
  const auto gap = times[3] - times[2];
  // Seen from a listener that may itself accept late: the bound only tells
  // a pause from none.
  EXPECT_GE(gap, std::chrono::milliseconds(400));
  EXPECT_LT(gap, std::chrono::milliseconds(2500));
}

// Stop does not wait out a test cycle against a server that is not there
// (three tries of three refused attempts with 1 s pauses), and a monitor
// stopped before its first answer reports the server unreachable.
TEST(CheckLSStatusThreadTest, StopEndsACycleAgainstADownServerAtOnce) {
  CLogSettings settings = Settings(norvtest::UnusedPort(), true);
  CCheckLSStatusThread monitor("monitor-id", &settings);
  monitor.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(monitor.LogServerStatus(), LOGSERVER_UNDETERMINED);
  const auto start = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(monitor.LogServerStatus(), LOGSERVER_UNREACHABLE);
}

}  // namespace
