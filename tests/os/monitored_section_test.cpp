/*
 * Checks that CMonitoredSection is a re-entrant lock: its holder may enter again, while other
 * threads are refused by TryEnter or wait in Enter until it is free. One test probes from a second
 * thread; the other uses atomic flags to put a holder and a waiter in order.
 */
#include "norvlogger/monitored_section.h"

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace {

bool TryFromOtherThread(CMonitoredSection& section) {
  bool taken = false;
  std::thread other([&] {
    taken = section.TryEnter();
    if (taken) section.Leave();
  });
  other.join();
  return taken;
}

TEST(MonitoredSectionTest, ReentrantForItsHolderAndExclusiveForOthers) {
  CMonitoredSection section;
  section.Enter();
  section.Enter();
  EXPECT_TRUE(section.TryEnter());
  EXPECT_FALSE(TryFromOtherThread(section));
  // Three entries are open here, since the successful TryEnter counts like an Enter. After two
  // Leaves the section is still held.
  section.Leave();
  section.Leave();
  EXPECT_FALSE(TryFromOtherThread(section));
  section.Leave();
  EXPECT_TRUE(TryFromOtherThread(section));
}

TEST(MonitoredSectionTest, EnterWaitsForTheHolder) {
  CMonitoredSection section;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::thread holder([&] {
    section.Enter();
    holding = true;
    while (!release) std::this_thread::yield();
    section.Leave();
  });
  ASSERT_TRUE(norvtest::WaitFor([&] { return holding.load(); }));
  std::thread waiter([&] {
    section.Enter();
    entered = true;
    section.Leave();
  });
  // TryEnter never waits, even while another thread holds the section.
  EXPECT_FALSE(section.TryEnter());
  EXPECT_FALSE(entered.load());
  release = true;
  EXPECT_TRUE(norvtest::WaitFor([&] { return entered.load(); }));
  holder.join();
  waiter.join();
}

}  // namespace
