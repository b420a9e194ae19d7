/*
 * Checks the form and uniqueness of request ids made by eight threads at once, and the form of
 * group ids drawn from the default source, from a fixed filler and from one that reports failure.
 */
#include "base/ids/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rez::ids {
namespace {

TEST(RequestIds, UniqueAcrossThreadsWithinOneMillisecond) {
  const std::regex form("req_[0-9]+_[0-9]+");
  // One vector per thread, all made before the threads start, so each appends to its own without a
  // lock.
  std::vector<std::vector<std::string>> made(8);
  std::vector<std::thread> threads;
  for (auto& out : made)
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(time_counter_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made)
    for (const std::string& id : out) {
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 8u * 2000u);
  // The counter part is what keeps ids of one millisecond apart.
  const std::string a = time_counter_id(), b = time_counter_id();
  // Cut from the last underscore, so a change of millisecond can't be what makes them differ.
  EXPECT_NE(a.substr(a.rfind('_')), b.substr(b.rfind('_')));
}

TEST(GroupIds, SixBytesInHexFromTheRandomSourceOrTheClock) {
  const std::regex form("g_[0-9a-f]{12}");
  const std::string random_one = group_id();
  EXPECT_TRUE(std::regex_match(random_one, form)) << random_one;
  EXPECT_EQ(random_one.size(), 14u);
  EXPECT_EQ(group_id([](std::span<std::uint8_t> b) {
              for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
              return true;
            }),
            "g_a0a1a2a3a4a5");
  // The time isn't fixed here, so only the form can be checked.
  const std::string fallback = group_id([](std::span<std::uint8_t>) { return false; });
  EXPECT_TRUE(std::regex_match(fallback, form)) << fallback;
}

}  // namespace
}  // namespace rez::ids
