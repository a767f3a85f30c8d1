// The context pool: groups, lookups, and destruction on the pool's thread.
#include "norvlogger/log_context_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

// What a context's destructor saw.
struct Fate {
  // Atomic because the pool's thread can write these while the test thread polls them.
  std::atomic<bool> destroyed{false};
  std::atomic<long long> destroyer{0};
  // Whether its MainLoop had returned when it was destroyed.
  std::atomic<bool> loopDone{true};
};

class PoolContext : public CLogContext {
 public:
  PoolContext(const char* id, Fate* fate) : CLogContext(id), fate_(fate) {}
  ~PoolContext() override {
    // Whether the pool stopped it before destroying it.
    fate_->loopDone = !loopActive_;
    // The loop uses members of this class, so it ends before they go.
    Stop();
    // destroyed is set last, so a test that has seen it true can rely on destroyer and loopDone
    // being final.
    fate_->destroyer = COsThread::GetCurrentThreadId();
    fate_->destroyed = true;
  }
  // Public so that a test can wait until the loop has really begun. It is also false in a context
  // that was never started, whose loopDone therefore ends up true.
  std::atomic<bool> loopActive_{false};

 protected:
  void MainLoop() override {
    loopActive_ = true;
    while (Running()) COsThread::Sleep(1);
    loopActive_ = false;
  }

 private:
  Fate* fate_;
};

// Each test ends by destroying the pool, which destroys what it still holds;
// the fates live in the fixture so that they outlive the contexts.
class ContextPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = CLogContextPool::GetInstance(); }
  void TearDown() override { delete pool_; }

  Fate& NewFate() { return fates_.emplace_back(); }

  // A deque keeps references to its elements valid when it grows at the end, so the pointers held
  // by contexts survive further NewFate calls. A growing vector would have to move the atomics,
  // which cannot be moved.
  std::deque<Fate> fates_;
  CLogContextPool* pool_ = nullptr;
};

TEST(ContextPoolSingletonTest, ConcurrentFirstCallsMakeOnePool) {
  std::vector<CLogContextPool*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector that no longer changes size, so no lock is
    // needed; the joins come before the reading.
    threads.emplace_back([&seen, i] { seen[i] = CLogContextPool::GetInstance(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<CLogContextPool*>(seen.begin(), seen.end()).size(), 1u);
  CLogContextPool* pool = seen[0];
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(CLogContextPool::GetInstance(), pool);
  EXPECT_TRUE(pool->IsRunning());
  delete pool;
}

TEST(ContextPoolSingletonTest, DestroyingThePoolDestroysItsContextsAndANewOneFollows) {
  Fate filed, waiting;
  CLogContextPool* pool = CLogContextPool::GetInstance();
  pool->AddContext("g", new PoolContext("a", &filed));
  pool->AddContext("g", new PoolContext("b", &waiting));
  static_cast<PoolContext*>(pool->GetContext("g", "a"))->Start();
  pool->Stop();
  // Removed after Stop, b is left waiting for its destruction, whereas a is still filed in its
  // group. The delete below meets both states and has to destroy either.
  pool->RemoveContext("g", "b");
  delete pool;
  EXPECT_TRUE(filed.destroyed);
  EXPECT_TRUE(waiting.destroyed);

  CLogContextPool* next = CLogContextPool::GetInstance();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->IsRunning());
  EXPECT_EQ(next->ContextCount("g"), 0u);
  delete next;
}

TEST_F(ContextPoolTest, GroupNamesIgnoreLetterCase) {
  Fate& a = NewFate();
  Fate& b = NewFate();
  pool_->AddContext("Group", new PoolContext("a", &a));
  pool_->AddContext("GROUP", new PoolContext("b", &b));
  EXPECT_EQ(pool_->ContextCount("gRoUp"), 2u);
  // Ids ignore letter case as well: this context was added as b.
  EXPECT_NE(pool_->GetContext("group", "B"), nullptr);
  EXPECT_EQ(pool_->ContextCount("other"), 0u);
  EXPECT_EQ(pool_->GetContext("other", "a"), nullptr);
}

TEST_F(ContextPoolTest, RemovingTheLastContextRemovesTheGroup) {
  Fate& a = NewFate();
  Fate& b = NewFate();
  pool_->AddContext("g", new PoolContext("a", &a));
  pool_->RemoveContext("g", "missing");
  pool_->RemoveContext("missing", "a");
  // Neither the unknown id nor the unknown group changed anything; the half of each pair that does
  // exist is not enough for a match.
  EXPECT_EQ(pool_->ContextCount("g"), 1u);

  pool_->RemoveContext("g", "a");
  EXPECT_EQ(pool_->ContextCount("g"), 0u);
  EXPECT_EQ(pool_->GetContext("g", "a"), nullptr);

  pool_->AddContext("G", new PoolContext("b", &b));
  EXPECT_EQ(pool_->ContextCount("g"), 1u);
  EXPECT_NE(pool_->GetContext("g", "b"), nullptr);
}

TEST_F(ContextPoolTest, TheFirstAddedOfTwoEqualIdsIsTaken) {
  Fate& first = NewFate();
  Fate& second = NewFate();
  CLogContext* one = new PoolContext("same", &first);
  CLogContext* two = new PoolContext("SAME", &second);
  pool_->AddContext("g", one);
  pool_->AddContext("g", two);
  EXPECT_EQ(pool_->GetContext("g", "same"), one);
  pool_->RemoveContext("g", "same");
  // The same id now finds the second context, so a removal takes one entry and not all that match.
  EXPECT_EQ(pool_->GetContext("g", "same"), two);
  EXPECT_EQ(pool_->ContextCount("g"), 1u);
  ASSERT_TRUE(norvtest::WaitFor([&] { return first.destroyed.load(); }));
  EXPECT_FALSE(second.destroyed);
}

TEST_F(ContextPoolTest, ARemovedContextIsStoppedAndDestroyedOnThePoolThread) {
  Fate& fate = NewFate();
  auto* context = new PoolContext("a", &fate);
  pool_->AddContext("g", context);
  context->Start();
  // Without this wait the context could be removed before its loop began, and loopDone would be
  // true without proving that the pool stopped it.
  ASSERT_TRUE(norvtest::WaitFor([&] { return context->loopActive_.load(); }));

  // From here on the pool may delete the context at any moment, so the test looks only at its
  // Fate.
  pool_->RemoveContext("g", "a");
  EXPECT_EQ(pool_->GetContext("g", "a"), nullptr);
  ASSERT_TRUE(norvtest::WaitFor([&] { return fate.destroyed.load(); }));
  EXPECT_NE(fate.destroyer, COsThread::GetCurrentThreadId());
  EXPECT_TRUE(fate.loopDone);
}

TEST_F(ContextPoolTest, ClearContextHandsOverTheWholeGroup) {
  Fate& a = NewFate();
  Fate& b = NewFate();
  Fate& other = NewFate();
  pool_->AddContext("g", new PoolContext("a", &a));
  pool_->AddContext("g", new PoolContext("b", &b));
  pool_->AddContext("h", new PoolContext("c", &other));
  pool_->ClearContext("G");
  pool_->ClearContext("missing");
  EXPECT_EQ(pool_->ContextCount("g"), 0u);
  EXPECT_EQ(pool_->ContextCount("h"), 1u);
  // The destruction follows later on the pool's thread, whereas the count above drops at once.
  ASSERT_TRUE(norvtest::WaitFor([&] { return a.destroyed && b.destroyed; }));
  EXPECT_NE(a.destroyer, COsThread::GetCurrentThreadId());
  EXPECT_FALSE(other.destroyed);
}

TEST_F(ContextPoolTest, AfterStopARemovedContextWaitsForTheNextStop) {
  Fate& fate = NewFate();
  pool_->AddContext("g", new PoolContext("a", &fate));
  pool_->Stop();
  EXPECT_FALSE(pool_->IsRunning());
  EXPECT_EQ(pool_->ContextCount("g"), 1u);

  pool_->RemoveContext("g", "a");
  // Several pool periods: a thread still draining would have taken it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fate.destroyed);
  // With the pool's thread gone, this second Stop destroys the waiting context itself, on the
  // calling thread; hence destroyer is the test's own id below.
  pool_->Stop();
  EXPECT_TRUE(fate.destroyed);
  EXPECT_EQ(fate.destroyer, COsThread::GetCurrentThreadId());
}

TEST_F(ContextPoolTest, AfterStopARemovedContextGoesWithTheNextStart) {
  Fate& fate = NewFate();
  pool_->AddContext("g", new PoolContext("a", &fate));
  pool_->Stop();
  pool_->RemoveContext("g", "a");
  // Start brings back a thread that takes up what was removed in the meantime, so here the
  // destroyer differs from the test's thread.
  pool_->Start();
  EXPECT_TRUE(pool_->IsRunning());
  ASSERT_TRUE(norvtest::WaitFor([&] { return fate.destroyed.load(); }));
  EXPECT_NE(fate.destroyer, COsThread::GetCurrentThreadId());
}

}  // namespace
