// The writer thread: its pending list, batches, dispatch and stop sequence.
#include "norvlogger/write_log_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvlogger/log_configuration.h"
#include "norvlogger/os_log.h"
#include "support/temp_dir.h"
#include "support/write_log_thread_test_peer.h"

namespace {

const char kStamp[] = "2024-03-05 09:07:09,042";
const char kLogFile[] = "Log/2024-03-05.log";

std::atomic<int> g_released{0};

// Counts its release, so tests see that the writer frees what it owns.
class CountedMessage : public CLogObjectMessage {
 public:
  ~CountedMessage() override { ++g_released; }
};

// A record of any kind, counting its release; `onRelease` runs in the
// destructor, on whatever thread releases it.
class CountedObject : public CLogObject {
 public:
  explicit CountedObject(ELogObjType kind, void (*onRelease)() = nullptr)
      : CLogObject("Counted"), onRelease_(onRelease) {
    LogObjType(kind);
  }
  ~CountedObject() override {
    ++g_released;
    if (onRelease_ != nullptr) onRelease_();
  }

 protected:
  bool Serialize(_xmlNode**) override { return false; }
  bool DeSerialize(_xmlNode* const) override { return false; }

 private:
  void (*onRelease_)();
};

CLogObjectMessage* Message(const std::string& text,
                           CLogObjectMessage* m = new CountedMessage()) {
  m->HostName("Default");
  m->LogLevel(INFO);
  m->LogCatalog(RUNNING);
  m->LogClassName("Pump");
  m->LogMesssage(text.c_str());
  m->LogTime(kStamp);
  return m;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(norvtest::ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message text at the end of a line ("... Pump <text> ").
std::string TextOf(const std::string& line) {
  size_t start = line.find(" Pump ");
  if (start == std::string::npos || line.size() < start + 7) return "";
  return line.substr(start + 6, line.size() - start - 7);
}

class ProbeWriter : public CWriteLogThread {
 public:
  ProbeWriter(ELogHostType type) : CWriteLogThread("probe", type) {}
  // Stops before any destructor rewrites the object's vtable pointer, which
  // the running thread reads to call MainLoop.
  ~ProbeWriter() override { Stop(); }
  bool IsLogListEmpty() {
    return CWriteLogThreadTestPeer::IsLogListEmpty(*this);
  }
  bool ThreadRuns() const {
    return contextThread_ != nullptr && contextThread_->IsRunning();
  }
};

// A writer whose loop returns at once: queued records stay pending.
class IdleWriter : public ProbeWriter {
 public:
  IdleWriter() : ProbeWriter(LOGHOST_CLIENT) {}
  ~IdleWriter() override { Stop(); }

 protected:
  void MainLoop() override {}
};

class WriteLogThreadTest : public norvtest::TempDirTest {
 protected:
  void SetUp() override {
    norvtest::TempDirTest::SetUp();
    g_released = 0;
  }
  void TearDown() override {
    // The appender keeps its file open by its relative name.
    COsLog::GetInstance()->CloseFile();
    norvtest::TempDirTest::TearDown();
  }
};

TEST_F(WriteLogThreadTest, KeepsOrderAcrossBatchesAndDrainsOnStop) {
  ProbeWriter writer(LOGHOST_CLIENT);
  writer.Start();
  for (int i = 0; i < 50; ++i) writer.PushToLogList(Message(std::to_string(i)));
  ASSERT_TRUE(norvtest::WaitFor([&] { return writer.IsLogListEmpty(); }));
  // Queued while the first batch may still be written: the next batch.
  for (int i = 50; i < 100; ++i) {
    writer.PushToLogList(Message(std::to_string(i)));
  }
  EXPECT_EQ(writer.Stop(), 0);

  std::vector<std::string> lines = Lines(kLogFile);
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(TextOf(lines[i]), std::to_string(i));
  EXPECT_EQ(g_released, 100);
  EXPECT_FALSE(writer.ThreadRuns());
  EXPECT_FALSE(writer.IsRunning());
}

TEST_F(WriteLogThreadTest,
       GetLogListTakesMessagesAndSettingsAndReleasesTheRest) {
  IdleWriter writer;
  writer.Start();
  CLogObjectMessage* message = Message("m", new CLogObjectMessage());
  CLogSettings* settings = new CLogSettings();
  writer.PushToLogList(message);
  writer.PushToLogList(new CountedObject(LOGNOTEXT));
  writer.PushToLogList(nullptr);
  writer.PushToLogList(settings);

  CWriteLogThread::LogList taken = writer.GetLogList();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], message);
  EXPECT_EQ(taken[1], settings);
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(writer.IsLogListEmpty());
  // The caller owns them now: they no longer count against the bound.
  EXPECT_EQ(CWriteLogThreadTestPeer::QueuedBytes(writer), 0u);
  for (CLogObject* record : taken) delete record;
}

TEST_F(WriteLogThreadTest, RecordsOfOtherKindsAreReleasedUnwritten) {
  ProbeWriter writer(LOGHOST_CLIENT);
  writer.Start();
  writer.PushToLogList(new CountedObject(LOGNOTEXT));
  writer.PushToLogList(new CountedObject(static_cast<ELogObjType>(9)));
  writer.Stop();
  EXPECT_EQ(g_released, 2);
  EXPECT_FALSE(norvtest::FileExists("Log"));
}

TEST_F(WriteLogThreadTest, PushTakesNothingBeforeStartOrAfterStop) {
  ProbeWriter writer(LOGHOST_CLIENT);
  std::unique_ptr<CountedObject> before(new CountedObject(LOGMSG));
  writer.PushToLogList(before.get());
  EXPECT_TRUE(writer.IsLogListEmpty());

  writer.Start();
  writer.Stop();
  std::unique_ptr<CLogObjectMessage> after(Message("late"));
  writer.PushToLogList(after.get());
  EXPECT_TRUE(writer.IsLogListEmpty());
  EXPECT_EQ(g_released, 0);
  // The telling form says so, so that a caller keeps what was not taken.
  EXPECT_FALSE(writer.AppendToLogList(after.get()));
  EXPECT_TRUE(writer.IsLogListEmpty());
}

TEST_F(WriteLogThreadTest, SecondStopReturnsAndDestroyingARunningWriterDrains) {
  {
    ProbeWriter writer(LOGHOST_CLIENT);
    writer.Start();
    writer.Stop();
    EXPECT_EQ(writer.Stop(), 0);
    // A start after a stop runs a new thread.
    writer.Start();
    EXPECT_TRUE(writer.ThreadRuns());
    writer.PushToLogList(Message("one"));
    writer.PushToLogList(Message("two"));
  }
  std::vector<std::string> lines = Lines(kLogFile);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[1]), "two");
  EXPECT_EQ(g_released, 2);
}

ProbeWriter* g_selfStopping = nullptr;
void StopFromTheWriterThread() { g_selfStopping->Stop(); }

TEST_F(WriteLogThreadTest, StopOnTheWritersOwnThreadDoesNotWaitForItself) {
  ProbeWriter writer(LOGHOST_CLIENT);
  g_selfStopping = &writer;
  writer.Start();
  // Released by the writer's own thread, which then calls Stop.
  writer.PushToLogList(new CountedObject(LOGNOTEXT, &StopFromTheWriterThread));
  EXPECT_TRUE(norvtest::WaitFor([&] { return !writer.ThreadRuns(); }));
  EXPECT_EQ(writer.Stop(), 0);
  EXPECT_EQ(g_released, 1);
}

TEST_F(WriteLogThreadTest, LocalHostTypeWritesSettingsRecordsToTheirFile) {
  ProbeWriter writer(LOGHOST_LOCAL);
  writer.Start();
  CLogSettings* settings = new CLogSettings();
  settings->HostName("Line7");
  settings->LogLevel(ERROR);
  writer.PushToLogList(settings);
  CLogObjectMessage* message = Message("local");
  message->HostName("Line7");
  writer.PushToLogList(message);
  writer.Stop();

  CLogSettings loaded;
  ASSERT_TRUE(
      CLogConfiguration::LoadConfig("LogConfigs/Line7.config", &loaded));
  EXPECT_EQ(loaded.LogLevel(), ERROR);
  // Host type 0 keeps each host's files in a directory of its own.
  ASSERT_EQ(Lines("Log/Line7/2024-03-05.log").size(), 1u);
}

TEST_F(WriteLogThreadTest, UnknownHostTypeReleasesBatchesUnhandled) {
  ProbeWriter writer(static_cast<ELogHostType>(5));
  writer.Start();
  writer.PushToLogList(Message("lost"));
  writer.Stop();
  EXPECT_EQ(g_released, 1);
  EXPECT_FALSE(norvtest::FileExists("Log"));
}

TEST_F(WriteLogThreadTest, ManyProducersEachKeepTheirOrderAndNoLineIsTorn) {
  const int kThreads = 8;
  const int kPerThread = 20000;
  ProbeWriter writer(LOGHOST_CLIENT);
  writer.Start();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&writer, t] {
      for (int s = 0; s < kPerThread; ++s) {
        writer.PushToLogList(
            Message("t" + std::to_string(t) + " s" + std::to_string(s),
                    new CLogObjectMessage()));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  writer.Stop();

  std::vector<std::string> lines = Lines(kLogFile);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  const std::string prefix = std::string(kStamp) + " [0x";
  for (const std::string& line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    int t = -1;
    int s = -1;
    char end = 0;
    ASSERT_EQ(std::sscanf(TextOf(line).c_str(), "t%d s%d%c", &t, &s, &end), 2)
        << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(s, next[t]) << line;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  // The room each producer's list took ahead of its records came back.
  EXPECT_EQ(CWriteLogThreadTestPeer::QueuedBytes(writer), 0u);
}

}  // namespace

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_maxLive{0};

// A message that counts how many of its kind are alive at once and whose
// release, on the writer's thread, takes a while: a writer slower than its
// producers.
class SlowMessage : public CLogObjectMessage {
 public:
  SlowMessage() {
    int live = ++g_live;
    int seen = g_maxLive.load();
    while (live > seen && !g_maxLive.compare_exchange_weak(seen, live)) {
    }
  }
  ~SlowMessage() override {
    --g_live;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

// Pushes "t<t> s<n>" as fast as it can until told to stop or the writer
// stops taking; `taken` counts the records the writer took.
void PushFlatOut(CWriteLogThread& writer, int t, std::atomic<bool>& stop,
                 std::atomic<int>& taken) {
  for (int s = 0; !stop.load(); ++s) {
    CLogObjectMessage* m =
        Message("t" + std::to_string(t) + " s" + std::to_string(s),
                new CLogObjectMessage());
    if (!writer.AppendToLogList(m)) {
      delete m;
      return;
    }
    ++taken;
  }
}

// Each producer's sequence numbers in the lines, in file order.
std::vector<std::vector<int>> SequencesByProducer(
    const std::vector<std::string>& lines, int producers) {
  std::vector<std::vector<int>> seen(producers);
  for (const std::string& line : lines) {
    int t = -1;
    int s = -1;
    if (std::sscanf(TextOf(line).c_str(), "t%d s%d", &t, &s) == 2 && t >= 0 &&
        t < producers) {
      seen[t].push_back(s);
    }
  }
  return seen;
}

TEST_F(WriteLogThreadTest, PendingListStaysAtItsBoundAndLosesNothing) {
  const int kThreads = 4;
  const int kPerThread = 1500;
  const int kRoomFor = 16;
  g_live = 0;
  g_maxLive = 0;
  ProbeWriter writer(LOGHOST_CLIENT);
  const size_t footprint = SlowMessage().Footprint();
  CWriteLogThreadTestPeer::Bound(writer, kRoomFor * footprint);
  writer.Start();
  std::atomic<size_t> maxQueued{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      size_t queued = CWriteLogThreadTestPeer::QueuedBytes(writer);
      if (queued > maxQueued.load()) maxQueued = queued;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&writer, t] {
      for (int s = 0; s < kPerThread; ++s) {
        writer.PushToLogList(Message(
            "t" + std::to_string(t) + " s" + std::to_string(s),
            new SlowMessage()));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  writer.Stop();
  done = true;
  sampler.join();

  // Queued and in the writer's hands: at most the bound; besides, each
  // producer holds the one record it waits to queue.
  EXPECT_LE(maxQueued.load(), kRoomFor * footprint);
  EXPECT_LE(g_maxLive.load(), kRoomFor + kThreads);
  std::vector<std::vector<int>> seen =
      SequencesByProducer(Lines(kLogFile), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread)) << t;
    for (int s = 0; s < kPerThread; ++s) ASSERT_EQ(seen[t][s], s);
  }
  EXPECT_EQ(CWriteLogThreadTestPeer::QueuedBytes(writer), 0u);
}

TEST_F(WriteLogThreadTest, StopDrainsWhatWasQueuedBeforeWhileOthersKeepWriting) {
  const int kThreads = 4;
  ProbeWriter writer(LOGHOST_CLIENT);
  writer.Start();
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> taken(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    taken[t] = 0;
    producers.emplace_back(
        [&, t] { PushFlatOut(writer, t, stop, taken[t]); });
  }
  ASSERT_TRUE(norvtest::WaitFor([&] {
    for (std::atomic<int>& n : taken) {
      if (n.load() < 2000) return false;
    }
    return true;
  }));
  std::vector<int> before(kThreads);
  for (int t = 0; t < kThreads; ++t) before[t] = taken[t].load();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    writer.Stop();
    stopped = true;
  });
  const bool returned = norvtest::WaitFor([&] { return stopped.load(); });
  stop = true;
  stopper.join();
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(returned) << "Stop waited for the producers";

  std::vector<std::vector<int>> seen =
      SequencesByProducer(Lines(kLogFile), kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Every record queued before Stop, in order; later ones may follow.
    ASSERT_GE(seen[t].size(), static_cast<size_t>(before[t])) << t;
    for (size_t s = 0; s < seen[t].size(); ++s) {
      ASSERT_EQ(seen[t][s], static_cast<int>(s)) << t;
    }
  }
}

}  // namespace
