// The context lifecycle, its thread and the lock holders.
#include "norvlogger/log_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "norvlogger/monitored_section_lock.h"
#include "support/temp_dir.h"

namespace {

// Shows the protected thread object to the tests.
class ProbeContext : public CLogContext {
 public:
  explicit ProbeContext(const char* id) : CLogContext(id) {}
  CLogThread* Thread() const { return contextThread_; }
};

// A MainLoop that runs until the flag clears, counting entries and returns.
std::atomic<int> g_entered{0};
std::atomic<int> g_returned{0};

class LoopContext : public ProbeContext {
 public:
  LoopContext() : ProbeContext("loop") {}

 protected:
  void MainLoop() override {
    ++g_entered;
    while (Running()) COsThread::Sleep(1);
    // Long enough that a destructor that did not wait would be caught.
    COsThread::Sleep(50);
    ++g_returned;
  }
};

TEST(LogContextTest, StopOnANeverStartedContext) {
  ProbeContext context("never");
  EXPECT_EQ(context.Stop(), 0);
  EXPECT_FALSE(context.IsRunning());
  EXPECT_EQ(context.Thread(), nullptr);
}

TEST(LogContextTest, EmptyMainLoopIsRunningUntilStop) {
  ProbeContext context("empty");
  EXPECT_EQ(context.Start(), 0);
  ASSERT_NE(context.Thread(), nullptr);
  // The empty loop returns at once; the flag alone keeps IsRunning true.
  ASSERT_TRUE(norvtest::WaitFor([&] { return !context.Thread()->IsRunning(); }));
  EXPECT_TRUE(context.IsRunning());
  EXPECT_EQ(context.Stop(), 0);
  EXPECT_FALSE(context.IsRunning());
  EXPECT_NE(context.Thread(), nullptr);
}

TEST(LogContextTest, DerivedMainLoopRunsAndRestartsOnTheSameThreadObject) {
  g_entered = 0;
  g_returned = 0;
  LoopContext context;
  context.Start();
  CLogThread* thread = context.Thread();
  ASSERT_TRUE(norvtest::WaitFor([] { return g_entered == 1; }));
  // A second Start while it runs changes nothing.
  context.Start();
  EXPECT_EQ(context.Thread(), thread);
  context.Stop();
  EXPECT_EQ(g_returned, 1);
  EXPECT_FALSE(context.IsRunning());

  context.Start();
  EXPECT_EQ(context.Thread(), thread);
  ASSERT_TRUE(norvtest::WaitFor([] { return g_entered == 2; }));
  EXPECT_TRUE(context.IsRunning());
  context.Stop();
  EXPECT_EQ(g_returned, 2);
}

// LoopContext adds no members and stops nowhere itself, so only the base
// destructor can keep its loop from outliving the object.
TEST(LogContextTest, DestroyingARunningContextWaitsForMainLoop) {
  g_entered = 0;
  g_returned = 0;
  auto* context = new LoopContext();
  context->Start();
  ASSERT_TRUE(norvtest::WaitFor([] { return g_entered == 1; }));
  delete context;
  EXPECT_EQ(g_returned, 1);
}

TEST(LogContextTest, IdIsCutTo79Characters) {
  struct Case {
    std::string id;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(79, 'a'), std::string(79, 'a')},
      {std::string(80, 'b'), std::string(79, 'b')},
      {std::string(200, 'c'), std::string(79, 'c')},
  };
  for (const Case& c : cases) {
    CLogContext context(c.id.c_str());
    EXPECT_EQ(context.ID(), c.expected) << c.id.size();
  }
  CLogContext nullId(nullptr);
  EXPECT_EQ(nullId.ID(), "");
}

TEST(LogContextTest, EachContextThreadHasANewGuidName) {
  ProbeContext first("a");
  ProbeContext second("b");
  first.Start();
  second.Start();
  ASSERT_NE(first.Thread(), nullptr);
  ASSERT_NE(second.Thread(), nullptr);
  const std::string a = first.Thread()->Name();
  const std::string b = second.Thread()->Name();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(b.size(), 36u);
  EXPECT_NE(a, b);
  first.Stop();
  second.Stop();
}

// Holds `section` on a thread of its own until told to let go.
class Holder {
 public:
  explicit Holder(CMonitoredSection& section)
      : thread_([this, &section] {
          CMonitoredSectionLock lock(section);
          held_ = true;
          while (!release_) std::this_thread::yield();
        }) {
    norvtest::WaitFor([this] { return held_.load(); });
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

bool FreeForOtherThreads(CMonitoredSection& section) {
  bool taken = false;
  std::thread([&] {
    taken = section.TryEnter();
    if (taken) section.Leave();
  }).join();
  return taken;
}

TEST(MonitoredSectionLockTest, HoldsTheSectionForItsLifetime) {
  CMonitoredSection section;
  {
    CMonitoredSectionLock lock(section);
    EXPECT_FALSE(FreeForOtherThreads(section));
  }
  EXPECT_TRUE(FreeForOtherThreads(section));
}

TEST(MonitoredSectionLockTest, TryLockOnASectionHeldElsewhere) {
  CMonitoredSection section;
  {
    Holder holder(section);
    {
      CMonitoredSectionTryLock tryLock(section);
      EXPECT_FALSE(tryLock.IsLocked());
    }
    // The failed holder released nothing: the other thread still has it.
    CMonitoredSectionTryLock again(section);
    EXPECT_FALSE(again.IsLocked());
  }
  CMonitoredSectionTryLock free(section);
  EXPECT_TRUE(free.IsLocked());
  EXPECT_FALSE(FreeForOtherThreads(section));
}

}  // namespace
