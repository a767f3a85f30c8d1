// Forwarding to a log server: the server link on its own, and the writer's
// dispatch of batches over it.
#include "server/log_server_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "norvlogger/check_ls_status_thread.h"
#include "norvlogger/log_configuration.h"
#include "norvlogger/write_log_thread.h"
#include "server/frame_listener.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

using norvtest::Frame;
using norvtest::FrameListener;
using norvtest::SplitFrames;
using norvtest::WaitFor;

// A client writer whose batches the test hands over itself, on its own
// thread, so that every batch is exactly what the test made.
class ForwardingWriter : public CWriteLogThread {
 public:
  ForwardingWriter() : CWriteLogThread("forward-test", LOGHOST_CLIENT) {}
  void Load() { LoadAllLogConfiguration(); }
  // As the main loop does: every line of a batch is in its file after it.
  void Dispatch(LogList batch) {
    CWriteLogThreadTestPeer::ClientDispatch(*this, batch);
    CWriteLogThreadTestPeer::Files(*this).Flush();
  }
  CCheckLSStatusThread* Monitor(const char* host) {
    return CWriteLogThreadTestPeer::Link(*this).GetServerThread(host);
  }
};

class ForwardTest : public norvtest::TempDirTest {
 protected:
  void SaveSettings(const char* host, int port, bool used) {
    ::mkdir("LogConfigs", 0755);
    CLogSettings settings;
    settings.HostName(host);
    settings.LogServerIP("127.0.0.1");
    settings.LogServerPort(port);
    settings.ServerUsed(used);
    std::string path;
    ASSERT_TRUE(CLogSettings::ConfigFilePath(host, path));
    ASSERT_TRUE(CLogConfiguration::SaveConfig(&settings, path.c_str()));
  }

  static CLogObject* Message(const char* host, const std::string& text) {
    CLogObjectMessage* message = new CLogObjectMessage();
    message->HostName(host);
    message->LogLevel(INFO);
    message->LogClassName("Forward");
    message->LogMesssage(text.c_str());
    return message;
  }

  static std::string LocalLog() {
    return norvtest::ReadFile(norvtest::TodaysLogPath());
  }

  // Waits until `count` connections that carried records have ended.
  static std::vector<std::vector<Frame>> DataConnections(
      FrameListener& listener, size_t count) {
    EXPECT_TRUE(
        WaitFor([&] { return listener.DataConnections().size() >= count; }));
    std::vector<std::vector<Frame>> out;
    for (const std::string& bytes : listener.DataConnections()) {
      out.push_back(SplitFrames(bytes));
    }
    return out;
  }
};

bool Carries(const Frame& frame, unsigned int type, const std::string& text) {
  return frame.type == type && frame.reserved == 0 &&
         frame.payload.find(text) != std::string::npos;
}

TEST_F(ForwardTest, BatchesGoOutOnOneConnectionSettingsOnlyFirst) {
  FrameListener listener;
  SaveSettings("Default", listener.Port(), true);
  ForwardingWriter writer;
  writer.Load();
  CCheckLSStatusThread* monitor = writer.Monitor(nullptr);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(writer.Monitor("default"), monitor);
  EXPECT_EQ(writer.Monitor("Other"), nullptr);

  writer.Dispatch({Message("Default", "first"), Message("Default", "second"),
                   Message("Default", "third")});
  EXPECT_EQ(monitor->PreviousLogServerStatus(), LOGSERVER_REACHABLE);
  // A record of a host without a monitor rides on the connection of the
  // record before it.
  writer.Dispatch({Message("Default", "fourth"), Message("Other", "fifth")});

  std::vector<std::vector<Frame>> connections = DataConnections(listener, 2);
  ASSERT_EQ(connections.size(), 2u);
  const std::vector<Frame>& one = connections[0];
  ASSERT_EQ(one.size(), 4u);
  EXPECT_TRUE(Carries(one[0], LOGFRAME_SETTINGS, "<LogSettings>"));
  EXPECT_TRUE(Carries(one[0], LOGFRAME_SETTINGS, "<ServerUsed>true"));
  EXPECT_TRUE(Carries(one[1], LOGFRAME_MESSAGE, ">first</LogMesssage>"));
  EXPECT_TRUE(Carries(one[2], LOGFRAME_MESSAGE, ">second</LogMesssage>"));
  EXPECT_TRUE(Carries(one[3], LOGFRAME_MESSAGE, ">third</LogMesssage>"));
  const std::vector<Frame>& two = connections[1];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(Carries(two[0], LOGFRAME_MESSAGE, ">fourth</LogMesssage>"));
  EXPECT_TRUE(Carries(two[1], LOGFRAME_MESSAGE, "<HostName>Other</HostName>"));
  EXPECT_EQ(LocalLog(), "");
}

TEST_F(ForwardTest, HostWithoutMonitorIsWrittenLocally) {
  FrameListener listener;
  SaveSettings("Default", listener.Port(), true);
  ForwardingWriter writer;
  writer.Load();
  writer.Dispatch({Message("Other", "stays-here")});
  EXPECT_NE(LocalLog().find("stays-here"), std::string::npos);
  writer.Dispatch({Message("Default", "goes-out")});
  std::vector<std::vector<Frame>> connections = DataConnections(listener, 1);
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].size(), 2u);
  EXPECT_TRUE(Carries(connections[0][1], LOGFRAME_MESSAGE, "goes-out"));
  EXPECT_EQ(LocalLog().find("goes-out"), std::string::npos);
}

TEST_F(ForwardTest, SettingsRecordReplacesMonitorAndIsSent) {
  FrameListener listener;
  SaveSettings("Default", listener.Port(), true);
  ForwardingWriter writer;
  writer.Load();
  const std::string before = writer.Monitor("Default")->ID();
  CLogSettings* record = new CLogSettings();
  record->HostName("Default");
  record->LogDir("SentDir");
  writer.Dispatch({record});
  EXPECT_NE(writer.Monitor("Default")->ID(), before);
  std::vector<std::vector<Frame>> connections = DataConnections(listener, 1);
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].size(), 1u);
  EXPECT_TRUE(Carries(connections[0][0], LOGFRAME_SETTINGS,
                      "<LogDir>SentDir</LogDir>"));
}

TEST_F(ForwardTest, RecordThatCannotBeSerializedIsNotSent) {
  CLogServerLink link;
  CLogObjectMessage message;
  message.LogLevel(static_cast<ELogLevel>(8));
  EXPECT_EQ(link.SendLogMessage(&message), -10000);
}

// Slow by the fixed pauses: one connection of three refused attempts.
TEST_F(ForwardTest, LinkReturnsTheRecordItCouldNotDeliverInItsSlot) {
  CLogSettings settings;
  settings.HostName("Default");
  settings.LogServerIP("127.0.0.1");
  settings.LogServerPort(norvtest::UnusedPort());
  settings.ServerUsed(true);
  CCheckLSStatusThread monitor("unstarted", &settings);
  monitor.LogServerStatus(LOGSERVER_REACHABLE);
  CLogServerLink link;
  std::unique_ptr<CLogObject> first(Message("Default", "first"));
  std::unique_ptr<CLogObject> second(Message("Default", "second"));
  CLogServerLink::Records batch = {nullptr, first.get(), second.get()};
  // The first record is the caller's to write locally, the second goes
  // through the lookups again.
  EXPECT_EQ(link.ForwardRecords(batch, 1, &settings, &monitor), 2u);
  // Nothing was released and nothing written: the caller decides.
  EXPECT_EQ(batch[1], first.get());
  EXPECT_EQ(batch[2], second.get());
  EXPECT_FALSE(norvtest::FileExists("Log"));
  // No connection: the server counts as unreachable until the monitor's
  // next successful test, and gets the settings again then.
  EXPECT_EQ(monitor.LogServerStatus(), LOGSERVER_UNREACHABLE);
  EXPECT_EQ(monitor.PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);
}

// Slow by the fixed time-out: one send of 3 s.
TEST_F(ForwardTest, ServerThatNeverReadsCostsOneTimeOut) {
  FrameListener listener(FrameListener::kHold);
  SaveSettings("Default", listener.Port(), true);
  ForwardingWriter writer;
  writer.Load();
  // Larger than every buffer between the two ends (the client's send buffer
  // is at most twice the kernel's limit), so its send times out.
  size_t limit = 4 << 20;
  std::istringstream(norvtest::ReadFile("/proc/sys/net/core/wmem_max")) >>
      limit;
  const std::string big =
      "big-record:" +
      std::string(std::max<size_t>(12 << 20, 2 * limit + (4 << 20)), 'x');
  // Held connections do not answer the heartbeat's close either.
  ASSERT_TRUE(WaitFor([&] {
    return writer.Monitor("Default")->LogServerStatus() ==
           LOGSERVER_UNREACHABLE;
  }, std::chrono::seconds(20)));
  writer.Monitor("Default")->LogServerStatus(LOGSERVER_REACHABLE);
  auto start = std::chrono::steady_clock::now();
  writer.Dispatch({Message("Default", big), Message("Default", "small"),
                   Message("Default", "smaller")});
  // One send timed out: everything after it went local at once, without
  // connections of its own (three tries each would take 9 s more).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  const std::string local = LocalLog();
  EXPECT_NE(local.find("big-record:xxxx"), std::string::npos);
  EXPECT_NE(local.find("small"), std::string::npos);
  EXPECT_NE(local.find("smaller"), std::string::npos);
  EXPECT_EQ(writer.Monitor("Default")->LogServerStatus(),
            LOGSERVER_UNREACHABLE);
}

// Slow by the fixed pauses: the monitor's first cycle against a closed port
// takes three connections of three attempts.
TEST_F(ForwardTest, NoServerEverythingLocal) {
  SaveSettings("Default", norvtest::UnusedPort(), true);
  ForwardingWriter writer;
  writer.Load();
  writer.Dispatch({Message("Default", "one"), Message("Default", "two")});
  EXPECT_EQ(writer.Monitor("Default")->LogServerStatus(),
            LOGSERVER_UNREACHABLE);
  const std::string local = LocalLog();
  EXPECT_NE(local.find("one"), std::string::npos);
  EXPECT_NE(local.find("two"), std::string::npos);
}

// A reload that turns the server off leaves the running monitor; one that
// keeps it on replaces it.
TEST_F(ForwardTest, ReloadWithServerUnusedKeepsTheMonitor) {
  FrameListener listener;
  SaveSettings("Default", listener.Port(), true);
  ForwardingWriter writer;
  writer.Load();
  const std::string before = writer.Monitor("Default")->ID();
  SaveSettings("Default", listener.Port(), false);
  CWriteLogThreadTestPeer::UpdateConfig(writer, "Default");
  EXPECT_EQ(writer.Monitor("Default")->ID(), before);
  SaveSettings("Default", listener.Port(), true);
  CWriteLogThreadTestPeer::UpdateConfig(writer, "Default");
  EXPECT_NE(writer.Monitor("Default")->ID(), before);
}

// Without any settings, the "Default" entry that a lookup makes gets a
// monitor of its own, which finds no server in use.
TEST_F(ForwardTest, DefaultSettingsMadeByALookupGetAMonitor) {
  ForwardingWriter writer;
  EXPECT_EQ(writer.Monitor("Default"), nullptr);
  ASSERT_NE(writer.GetLogConfig("Someone"), nullptr);
  CCheckLSStatusThread* monitor = writer.Monitor("Default");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(WaitFor(
      [&] { return monitor->LogServerStatus() == LOGSERVER_UNREACHABLE; }));
}

// Settings without a host name are "Default"'s: their monitor is found
// under that name, and replaced rather than joined by the next one.
TEST_F(ForwardTest, MonitorOfSettingsWithoutHostNameIsDefault) {
  CLogSettings settings;
  settings.ServerUsed(false);
  ASSERT_EQ(settings.HostName(), nullptr);
  CLogServerLink link;
  link.SetServerThread(&settings);
  CCheckLSStatusThread* first = link.GetServerThread(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(link.GetServerThread("default"), first);
  const std::string id = first->ID();
  link.SetServerThread(&settings);
  ASSERT_NE(link.GetServerThread("Default"), nullptr);
  EXPECT_NE(link.GetServerThread("Default")->ID(), id);
}

// After the server was found unreachable, the settings go out again before
// the next message. Slow by the fixed pauses: three refused attempts.
TEST_F(ForwardTest, SettingsSentAgainAfterTheServerWasUnreachable) {
  std::unique_ptr<FrameListener> listener(new FrameListener());
  const int port = listener->Port();
  SaveSettings("Default", port, true);
  ForwardingWriter writer;
  writer.Load();
  writer.Dispatch({Message("Default", "one")});
  EXPECT_EQ(DataConnections(*listener, 1)[0].size(), 2u);
  writer.Dispatch({Message("Default", "two")});
  EXPECT_EQ(DataConnections(*listener, 2)[1].size(), 1u);
  listener.reset();
  writer.Dispatch({Message("Default", "three")});
  CCheckLSStatusThread* monitor = writer.Monitor("Default");
  EXPECT_EQ(monitor->PreviousLogServerStatus(), LOGSERVER_UNREACHABLE);
  EXPECT_NE(LocalLog().find("three"), std::string::npos);
  listener.reset(new FrameListener(FrameListener::kRecord, port));
  ASSERT_TRUE(WaitFor(
      [&] { return monitor->LogServerStatus() == LOGSERVER_REACHABLE; },
      std::chrono::seconds(10)));
  writer.Dispatch({Message("Default", "four")});
  std::vector<std::vector<Frame>> connections = DataConnections(*listener, 1);
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].size(), 2u);
  EXPECT_TRUE(Carries(connections[0][0], LOGFRAME_SETTINGS, "<LogSettings>"));
  EXPECT_TRUE(Carries(connections[0][1], LOGFRAME_MESSAGE, "four"));
}

}  // namespace
