/*
 * Checks the clock with fixed times, so that exact stamp texts can be expected. The
 * single-threaded tests follow one clock through successive ticks and observed stamps, where each
 * expected counter depends on the calls before it. The last test shares one clock between threads
 * and looks for repeated stamps.
 */
#include "store/text/hlc.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock/clock.hpp"

namespace rez::store::hlc {
namespace {

constexpr std::uint64_t kNow = 1'735'787'045'000;

TEST(Hlc, TicksAreStrictlyIncreasing) {
  Hlc clock("abcd1234");
  EXPECT_EQ(tick(clock, kNow), "1735787045000-0000-abcd1234");
  EXPECT_EQ(tick(clock, kNow), "1735787045000-0001-abcd1234");
  // The system clock moved back: continue from the last wall.
  EXPECT_EQ(tick(clock, kNow - 5000), "1735787045000-0002-abcd1234");
  EXPECT_EQ(tick(clock, kNow + 1), "1735787045001-0000-abcd1234");

  // Starting at the highest counter, the next tick at the same time carries into the wall:
  // 045000-ffff becomes 045001-0000.
  Hlc full("abcd1234", kNow, 0xffff);
  EXPECT_EQ(tick(full, kNow), "1735787045001-0000-abcd1234");

  // Small walls are padded to 13 digits.
  Hlc early("00000000");
  EXPECT_EQ(tick(early, 5), "0000000000005-0000-00000000");

  // tick without a time argument reads rez::clock, and the manual clock makes that reading kNow +
  // 7.
  rez::clock::ManualClock manual(static_cast<std::int64_t>(kNow) + 7);
  Hlc fromclock("abcd1234");
  EXPECT_EQ(tick(fromclock), "1735787045007-0000-abcd1234");
}

TEST(Hlc, ObservedStampsMoveTheClockForward) {
  Hlc clock("abcd1234");
  tick(clock, kNow);
  // This wall is 54 seconds after kNow, so ticks at kNow now continue from the observed counter 5
  // with 6.
  observe(clock, "1735787099000-0005-ffff0000");
  EXPECT_EQ(tick(clock, kNow), "1735787099000-0006-abcd1234");
  // An older stamp changes nothing.
  observe(clock, "1735787000000-0009-ffff0000");
  EXPECT_EQ(tick(clock, kNow), "1735787099000-0007-abcd1234");
  // Texts that are not stamps change nothing.
  for (const char* bad : {"173578709900-0005-ffff0000", "1735787999000-005-ffff0000", "1735787999000-0005-ffff000",
                          "17357879990000005ffff0000", "1735787999000-0005-ffff-0000", "1735787999000-00g5-ffff0000",
                          "+735787999000-0005-ffff0000"}) {
    // Each text breaks one rule, such as a wall of 12 digits, a counter of 3, a missing dash or a
    // leading sign. Several name a wall later than the clock's, so a wrongly merged one would show
    // in the final state.
    observe(clock, bad);
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(clock.state(), (std::pair<std::uint64_t, std::uint16_t>{1735787099000, 7}));
}

TEST(Hlc, StampsFarAheadAreIgnored) {
  Hlc clock("abcd1234", kNow, 0);
  // The limit is inclusive: one millisecond beyond it leaves the clock alone, while exactly at it
  // the wall and counter are both taken.
  EXPECT_FALSE(observe_unless_far_ahead(clock, format(kNow + kMaxAheadMs + 1, 0, "ffff0000"), kNow));
  EXPECT_EQ(clock.state().first, kNow);
  EXPECT_TRUE(observe_unless_far_ahead(clock, format(kNow + kMaxAheadMs, 3, "ffff0000"), kNow));
  EXPECT_EQ(clock.state(), (std::pair<std::uint64_t, std::uint16_t>{kNow + kMaxAheadMs, 3}));
  EXPECT_FALSE(observe_unless_far_ahead(clock, "garbage", kNow));
}

TEST(Hlc, ParseAndCompare) {
  // Upper-case hex is accepted and written back in lower case. The device keeps its inner dashes,
  // which count towards its eight characters.
  auto s = parse("1735787045000-00FF-ab-cd-12");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->wall, 1735787045000u);
  EXPECT_EQ(s->counter, 255);
  EXPECT_EQ(s->device, "ab-cd-12");
  EXPECT_EQ(s->to_string(), "1735787045000-00ff-ab-cd-12");
  EXPECT_FALSE(parse("1735787045000-00ff-ab-cd-123").has_value());

  // The devices are chosen to sort the opposite way, proving they don't affect the result.
  EXPECT_EQ(compare("1735787045000-0001-zzzzzzzz", "1735787045000-0002-aaaaaaaa"), std::strong_ordering::less);
  EXPECT_EQ(compare("1735787045001-0000-aaaaaaaa", "1735787045000-ffff-aaaaaaaa"), std::strong_ordering::greater);
  EXPECT_EQ(compare("1735787045000-0001-aaaaaaaa", "1735787045000-0001-bbbbbbbb"), std::strong_ordering::equal);
  EXPECT_FALSE(compare("x", "1735787045000-0001-aaaaaaaa").has_value());
}

TEST(Hlc, ConcurrentTicksNeverRepeat) {
  Hlc clock("abcd1234");
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, sized beforehand, so only the clock is shared. All
      // pass the same time, so every stamp after the first must come from the counter.
      for (int i = 0; i < kEach; ++i) got[t].push_back(tick(clock, kNow));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (auto& g : got) {
    // Text order equals clock order here because the fields have fixed width and the device is the
    // same.
    for (std::size_t i = 1; i < g.size(); ++i) ASSERT_LT(g[i - 1], g[i]);
    all.insert(all.end(), g.begin(), g.end());
  }
  // unique only finds neighbouring duplicates, so the stamps are sorted first.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace rez::store::hlc
