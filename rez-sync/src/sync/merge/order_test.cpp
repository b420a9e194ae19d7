#include "sync/merge/order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rez::order {
namespace {

// Lists written as strings of one-letter items: "abc" is [a, b, c].
std::vector<Item> items(const std::string& s) {
  static std::vector<std::string> pool;  // keeps the one-letter texts alive
  if (pool.empty())
    for (int c = 0; c < 256; ++c) pool.emplace_back(1, static_cast<char>(c));
  std::vector<Item> out;
  for (unsigned char c : s) out.push_back(pool[c]);
  return out;
}

std::string text(const std::vector<Item>& v) {
  std::string s;
  for (auto i : v) s += i;
  return s;
}

TEST(OrderMerge, Cases) {
  struct Case {
    const char* base;
    const char* ours;
    const char* theirs;
    const char* keep;  // nullptr: every item of the three lists
    bool prefer_theirs;
    const char* want;
  } cases[] = {
      {"abc", "axbc", "abcy", nullptr, false, "axbcy"},  // inserts on both sides
      {"a", "am", "ak", nullptr, false, "akm"},          // same anchor: by content
      {"ab", "axb", "abx", nullptr, false, "axb"},       // added twice: first place wins
      {"abc", "abc", "cab", nullptr, false, "cab"},      // only theirs reordered
      {"abc", "bac", "acb", nullptr, false, "bac"},      // both reordered
      {"abc", "bac", "acb", nullptr, true, "acb"},
      {"abc", "ca", "abc", "abc", false, "cab"},         // a kept item put back
      {"", "xy", "b", nullptr, false, "bxy"},            // empty base
      {"a", "ayzx", "a", "axy", false, "axy"},           // z splits ours' run
      {"ab", "ab", "ab", "abq", false, "ab"},            // q is in no list
      {"abc", "ac", "abc", "ac", false, "ac"},           // b dropped by the caller
  };
  for (const auto& c : cases) {
    KeepSet keep;
    std::string all = std::string(c.base) + c.ours + c.theirs;
    for (auto i : items(c.keep ? c.keep : all)) keep.insert(i);
    const auto b = items(c.base), o = items(c.ours), t = items(c.theirs);
    EXPECT_EQ(text(merge_order(b, o, t, keep, c.prefer_theirs)), c.want)
        << c.base << " / " << c.ours << " / " << c.theirs;
  }
}

}  // namespace
}  // namespace rez::order
