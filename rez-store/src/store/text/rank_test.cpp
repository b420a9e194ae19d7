/*
 * Checks the rank functions by worked examples, by walks to both ends of the integer range, by
 * exact refusal texts and by many random insertions. Two helpers unwrap the result of key_between,
 * one expecting a rank and one an error, so the tests can compare plain strings. The random test
 * starts from a single rank and feeds results back in as neighbours, which reaches shapes the
 * tables do not list.
 */
#include "store/text/rank.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace rez::store::rank {
namespace {

using Opt = std::optional<std::string_view>;

// A failure is recorded but does not stop the test; the empty string returned then also fails the
// caller's comparison.
std::string between(Opt a, Opt b) {
  auto r = key_between(a, b);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string();
}

// The streamed *r is evaluated only when the expectation fails, which is exactly when r holds a
// value to print.
std::string refusal(Opt a, Opt b) {
  auto r = key_between(a, b);
  EXPECT_FALSE(r.has_value()) << *r;
  return r ? std::string() : r.error().message;
}

TEST(Rank, WorkedExamples) {
  // An empty {} means no neighbour on that side. "a1" and "a2" give "a1V" because the next integer
  // is b itself, and "az" to "b00" and back cross a change of length.
  struct Case {
    Opt a, b;
    const char* want;
  } cases[] = {
      {{}, {}, "a0"},       {"a0", {}, "a1"},     {{}, "a0", "Zz"},    {"a0", "a1", "a0V"},
      {"a0", "a0V", "a0G"}, {"a0V", "a1", "a0l"}, {"a1", "a2", "a1V"}, {"a0", "a01", "a00V"},
      {"az", {}, "b00"},    {"Zz", {}, "a0"},     {{}, "b00", "az"},   {{}, "a0V", "a0"},
      {"Zy", "Zz", "ZyV"},  {"a0zz", {}, "a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(between(c.a, c.b), c.want) << c.a.value_or("-") << " " << c.b.value_or("-");
}

TEST(Rank, SeveralKeys) {
  using V = std::vector<std::string>;
  // "a0V" is found first as the middle, then "a0G" and "a0l" as the middles of the two halves.
  EXPECT_EQ(*n_keys_between("a0", "a1", 3), (V{"a0G", "a0V", "a0l"}));
  EXPECT_EQ(*n_keys_between({}, "a0", 3), (V{"Zx", "Zy", "Zz"}));
  EXPECT_EQ(*n_keys_between({}, {}, 4), (V{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(*n_keys_between("a0", "a1", 0), V{});
  auto many = n_keys_between("a0", "a1", 50);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 50u);
  EXPECT_GT(many->front(), "a0");
  EXPECT_LT(many->back(), "a1");
  for (std::size_t i = 1; i < many->size(); ++i) EXPECT_LT((*many)[i - 1], (*many)[i]);
  // Guards the halving: making 50 keys one after another towards "a1" would give ever longer
  // ranks.
  for (const auto& k : *many) EXPECT_LE(k.size(), 5u) << k;
  EXPECT_EQ(n_keys_between("a1", "a0", 3).error().message, "a1 >= a0");
}

TEST(Rank, AppendingAndPrependingWalkTheIntegers) {
  std::string k = "a0";
  // Two-character integers with head 'a' run over 62 digits, so 61 steps lead from '0' to 'z' and
  // the next append needs a longer one.
  for (int i = 0; i < 61; ++i) k = between(k, {});
  EXPECT_EQ(k, "az");
  EXPECT_EQ(between(k, {}), "b00");
  std::string p = "a0";
  std::vector<std::string> prepended;
  // p is updated inside the call, so each round goes in front of the previous result.
  for (int i = 0; i < 3; ++i) prepended.push_back(p = between({}, p));
  EXPECT_EQ(prepended, (std::vector<std::string>{"Zz", "Zy", "Zx"}));
  // The largest integer has no successor: appends split its fraction.
  const std::string top = "z" + std::string(26, 'z');
  // 'V' is halfway through the digits, and 'l' halfway from there to the end.
  EXPECT_EQ(between(top, {}), top + "V");
  EXPECT_EQ(between(top + "V", {}), top + "l");
  // The outer result is a success that holds nothing; running out of integers is no error at this
  // level.
  EXPECT_EQ(*increment_integer(top), std::nullopt);
  // The smallest integer is no rank, but a key after it is found.
  const std::string bottom = "A" + std::string(26, '0');
  EXPECT_FALSE(is_valid(bottom));
  EXPECT_EQ(*decrement_integer(bottom), std::nullopt);
  // No digit fits between nothing and "1", so the fraction goes one digit deeper.
  EXPECT_EQ(between({}, bottom + "1"), bottom + "0V");
  // The integer just above the smallest: what comes before it is the
  // smallest integer with a fraction, never the bare smallest integer.
  const std::string above = "A" + std::string(25, '0') + "1";
  EXPECT_EQ(between({}, above), bottom + "V");
  EXPECT_TRUE(is_valid(bottom + "V"));
}

TEST(Rank, Refusals) {
  EXPECT_EQ(refusal("a0", "a0"), "a0 >= a0");
  EXPECT_EQ(refusal("a2", "a1"), "a2 >= a1");
  EXPECT_EQ(refusal("a00", {}), "invalid rank a00");
  EXPECT_EQ(refusal("!0", {}), "invalid rank head '!'");
  // The '-' gets past validate, which does not test every digit, and is reported by midpoint when
  // it reads a's fraction.
  EXPECT_EQ(refusal("a0-", "a1"), "'-' is not a rank digit");
  EXPECT_EQ(refusal("", {}), "empty rank");
  EXPECT_EQ(refusal("b0", {}), "invalid rank b0");
  EXPECT_EQ(midpoint("1", "0V").error().message, "1 >= 0V");
  EXPECT_EQ(midpoint("10", {}).error().message, "a rank cannot end in 0");
  for (const char* bad : {"a0G0", "a0-", "", "a", "b0", "a0\xC3\xA9"}) EXPECT_FALSE(is_valid(bad)) << bad;
  for (std::string good : {std::string("a0"), std::string("a0G"), std::string("Zz"), std::string("b00"), "A" + std::string(26, '0') + "1"})
    EXPECT_TRUE(is_valid(good)) << good;
}

// Random insertions into one list keep every rank valid and the list sorted.
TEST(Rank, RandomInsertionsStayOrdered) {
  // The fixed seed gives the same insertions on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> list = {"a0"};
  for (int i = 0; i < 3000; ++i) {
    // The extra position allows inserting after the last item as well as before the first.
    std::size_t at = rng() % (list.size() + 1);
    Opt a = at == 0 ? Opt() : Opt(list[at - 1]);
    Opt b = at == list.size() ? Opt() : Opt(list[at]);
    auto k = key_between(a, b);
    ASSERT_TRUE(k.has_value()) << k.error().message;
    ASSERT_TRUE(is_valid(*k)) << *k;
    if (a) {
      ASSERT_LT(*a, *k);
    }
    if (b) {
      ASSERT_LT(*k, *b);
    }
    // Must come after the comparisons, since a and b are views into the list's strings and
    // inserting may move them. Checking the two neighbours is enough: a sorted list stays sorted
    // when the new item fits between them.
    list.insert(list.begin() + static_cast<long>(at), *k);
  }
}

}  // namespace
}  // namespace rez::store::rank
