// The slots of a heavy route: two at once, a third waits for one to be
// given back, and nobody waits past the service's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ui/mdx_check/slots.hpp"

namespace rez::mdx_check {
namespace {

using namespace std::chrono_literals;

TEST(MdxSlots, TwoAtOnceThenWaitUntilGivenBackOrStopped) {
  std::atomic<bool> stopping{false};
  Slots slots(2, [&] { return stopping.load(); });
  auto a = slots.take();
  auto b = slots.take();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.in_use(), 2u);
  auto third = std::async(std::launch::async, [&] { return slots.take().has_value(); });
  EXPECT_EQ(third.wait_for(150ms), std::future_status::timeout);  // waits while both are held
  a.reset();
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(third.get());  // the slot it took went back when it returned
  EXPECT_EQ(slots.in_use(), 1u);

  // A waiter when the process starts stopping is refused, and so is every
  // later request, even with a slot free.
  auto c = slots.take();
  ASSERT_TRUE(c);
  auto waiting = std::async(std::launch::async, [&] { return slots.take().has_value(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  stopping = true;
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  b.reset();
  EXPECT_FALSE(slots.take());

  Slots closed(1, [] { return false; });
  auto only = closed.take();
  auto blocked = std::async(std::launch::async, [&] { return closed.take().has_value(); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  closed.close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

}  // namespace
}  // namespace rez::mdx_check
