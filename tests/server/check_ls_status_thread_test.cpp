#include "norvlogger/check_ls_status_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
