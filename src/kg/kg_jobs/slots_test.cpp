/*
 * Checks the slot count read from the environment and both ways of taking a slot, blocking and
 * immediate. The threaded tests first hold every permit so that a new asker has to wait, then drop
 * one and join the threads before judging the outcome.
 */
#include "kg/kg_jobs/slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.hpp"

namespace rez::kg_jobs {
namespace {

TEST(KgJobSlots, TheEnvironmentSetsHowManyRunAtOnce) {
  struct Case {
    std::optional<std::string> value;
    // Zero, a word and an empty text fall back to 2 just as an unset variable does, while a
    // leading plus sign and surrounding blanks are accepted.
    std::size_t want;
  } cases[] = {{"3", 3}, {" +5 ", 5}, {"0", 2}, {"two", 2}, {"", 2}, {std::nullopt, 2}};
  for (const auto& c : cases) {
    rez::testing::ScopedEnv env("REZ_KG_JOBS", c.value);
    EXPECT_EQ(max_jobs(), c.want) << c.value.value_or("<unset>");
  }
}

TEST(KgJobSlots, AFourthJobWaitsUntilOneOfThreeEnds) {
  JobSlots slots(3);
  std::vector<JobSlots::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(slots.acquire());
  EXPECT_EQ(slots.free_now(), 0u);
  std::atomic<bool> ran{false};
  std::thread fourth([&] {
    auto p = slots.acquire();
    ran = true;
  });
  // The fourth cannot have run while three are held.
  std::this_thread::yield();
  EXPECT_FALSE(ran.load());
  held.pop_back();
  fourth.join();
  EXPECT_TRUE(ran.load());
  held.clear();
  EXPECT_EQ(slots.free_now(), 3u);
  // A bare bool comes back here, with no Permit to free the slot, so the release is written out.
  EXPECT_TRUE(slots.try_acquire());
  slots.release();
}

TEST(KgJobSlots, WaitersGetTheirSlotsInTheOrderTheyAsked) {
  JobSlots slots(1);
  auto first = std::make_unique<JobSlots::Permit>(slots.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto p = slots.acquire();
      // The permit is still held at this point, so with a single slot the pushes follow the order
      // of the grants.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // each in line before the next asks
  }
  EXPECT_FALSE(slots.try_acquire());
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace rez::kg_jobs
