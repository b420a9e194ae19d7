#include "kg/kg_jobs/slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.hpp"

namespace rez::kg_jobs {
namespace {

TEST(KgJobSlots, TheEnvironmentSetsHowManyRunAtOnce) {
  struct Case {
    std::optional<std::string> value;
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
  EXPECT_TRUE(slots.try_acquire());
  slots.release();
}

}  // namespace
}  // namespace rez::kg_jobs
