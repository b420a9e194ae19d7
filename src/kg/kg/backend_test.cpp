// The knowledge graph's coordination state: the hold on the switch to the
// code-graph service and its wake count, the worker's queue and slot.
#include "kg/kg/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/time_scale.hpp"

namespace rez::kg {
namespace {

TEST(KgBackend, AReleasedHoldWakesItsWaiters) {
  reset_backend_for_tests();
  EXPECT_FALSE(is_held());
  set_hold();
  EXPECT_TRUE(is_held());
  const std::uint64_t seen = hold_wakes();
  EXPECT_FALSE(wait_hold_wake(seen, std::chrono::milliseconds(1)));  // nothing released yet
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (wait_hold_wake(seen, std::chrono::seconds(10 * rez::testing::kTimeScale))) ++woken;
    });
  release_hold();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 4);
  EXPECT_FALSE(is_held());
  EXPECT_EQ(hold_wakes(), seen + 1);
  // A waiter that read the count before the release does not wait at all.
  EXPECT_TRUE(wait_hold_wake(seen, std::chrono::milliseconds(0)));
  reset_backend_for_tests();
}

TEST(KgBackend, TheQueueIsTakenWholeAndTheWorkerSlotTakesOne) {
  reset_backend_for_tests();
  EXPECT_TRUE(take_queued().empty());
  for (const char* e : {"p1", "p2", "p1"}) queue_entry(e);
  EXPECT_EQ(take_queued(), (std::vector<std::string>{"p1", "p2", "p1"}));
  EXPECT_TRUE(take_queued().empty());

  int started = 0;
  EXPECT_TRUE(ensure_worker([&] { ++started; }));
  EXPECT_FALSE(ensure_worker([&] { ++started; }));  // one is recorded: the handle is dropped unrun
  EXPECT_EQ(started, 1);
  reset_backend_for_tests();
  close_worker_slot();
  EXPECT_FALSE(ensure_worker([&] { ++started; }));
  EXPECT_EQ(started, 1);
  reset_backend_for_tests();
}

}  // namespace
}  // namespace rez::kg
