/*
 * Checks the life cycle of COsThread through a subclass whose body runs until the test opens its
 * gate. Holding the gate shut makes the running state certain, and opening it lets the body end,
 * after which Finish, a new Start or the destructor has to deal with the ended thread. The
 * counters are atomic because the body writes them while the test polls.
 */
#include <unistd.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "norvlogger/os_thread.h"
#include "support/temp_dir.h"

namespace {

using norvtest::WaitFor;

// Runs until released; counts its runs and closes.
class GatedThread : public COsThread {
 public:
  GatedThread() : COsThread("NorvLogger.Test") {}
  ~GatedThread() override { release = true; }
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::atomic<int> closes{0};
  std::atomic<long long> threadId{0};
  // A plain bool read by the new thread, so set it before Start.
  bool throwInBody = false;

 protected:
  int Run() override {
    threadId = GetCurrentThreadId();
    ++runs;
    while (!release) Sleep(1);
    if (throwInBody) throw std::runtime_error("body failed");
    return 0;
  }
  void OnClose() override { ++closes; }
};

TEST(OsThreadTest, StartIsRunningFinishAndRestart) {
  GatedThread thread;
  EXPECT_STREQ(thread.Name(), "NorvLogger.Test");
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_TRUE(thread.Finish(0));  // never ran
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Start());  // still running
  // The gate is still shut, so Finish gives up after its time-out. The thread goes on and can be
  // finished later.
  EXPECT_FALSE(thread.Finish(20));
  EXPECT_TRUE(thread.IsRunning());
  thread.release = true;
  EXPECT_TRUE(thread.Finish(5000));
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.runs.load(), 1);
  EXPECT_EQ(thread.closes.load(), 1);

  // The body ended on its own: Start joins that thread and runs again.
  thread.release = false;
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 2; }));
  thread.release = true;
  // Waits for the end without calling Finish, so the next Start meets an ended thread that nobody
  // has joined.
  ASSERT_TRUE(WaitFor([&] { return !thread.IsRunning(); }));
  thread.release = false;
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 3; }));
  thread.release = true;
  EXPECT_TRUE(thread.Finish(5000));
  // OnClose ran once for each of the three runs.
  EXPECT_EQ(thread.closes.load(), 3);
}

TEST(OsThreadTest, ExceptionInBodyEndsTheThreadQuietly) {
  GatedThread thread;
  thread.throwInBody = true;
  thread.release = true;
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Finish(5000));
  // OnClose is called after a body that threw, too.
  EXPECT_EQ(thread.closes.load(), 1);
}

TEST(OsThreadTest, DestroyingAnEndedUnjoinedThreadIsSafe) {
  // The body has returned but nobody called Finish: a joinable std::thread
  // left to its own destructor would end the process.
  for (int i = 0; i < 20; ++i) {
    // Repeated because the time between the body's end and the destructor varies from round to
    // round.
    GatedThread thread;
    thread.release = true;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitFor([&] { return !thread.IsRunning(); }));
  }
}

TEST(OsThreadTest, ThreadIdsAreKernelIdsAndDistinct) {
  // On Linux the main thread's kernel id equals the process id, and the test runs on the main
  // thread.
  EXPECT_EQ(COsThread::GetCurrentThreadId(), static_cast<long long>(getpid()));
  EXPECT_EQ(COsThread::GetCurrentThreadId(), COsThread::GetCurrentThreadId());
  GatedThread a;
  GatedThread b;
  a.release = b.release = true;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Finish(5000));
  ASSERT_TRUE(b.Finish(5000));
  // Both threads have been finished, so their bodies have stored their ids by now.
  std::set<long long> ids{COsThread::GetCurrentThreadId(), a.threadId.load(),
                          b.threadId.load()};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_GT(a.threadId.load(), 0);
}

}  // namespace
