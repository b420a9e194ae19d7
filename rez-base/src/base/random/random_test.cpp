/*
 * Exercises the random helpers on the live system source, and uuid_text on fixed bytes as well.
 * The checks for distinct draws rest on probability, so their sizes are chosen to make a chance
 * failure negligible.
 */
#include "base/random/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace rez::random {
namespace {

TEST(RandomBytes, FillsEveryByteAndTwoDrawsDiffer) {
  // Large enough to need more than one read of the source.
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(random_bytes(big));
  std::set<std::uint8_t> seen(big.begin(), big.end());
  // A mebibyte holds each byte value about 4,096 times on average, so a missing value points to an
  // unfilled stretch or a poor source.
  EXPECT_EQ(seen.size(), 256u);
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // An empty span succeeds because the read loop never starts.
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}));
}

TEST(RandomUuid, VersionFourTextAndDistinctDraws) {
  std::array<std::uint8_t, 16> ff{};
  ff.fill(0xFF);
  EXPECT_EQ(uuid_text(ff), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_text({}), "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Character 19 is the first digit of byte 8, whose top bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, ReadableIdsUseTheThirtyTwoLettersAndDiffer) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    const std::string id = readable_id(8);
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("abcdefghjkmnpqrstvwxyz0123456789"), std::string::npos) << id;
    letters.insert(id.begin(), id.end());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(letters.size(), 32u);  // 1,600 draws reach every letter
  EXPECT_EQ(readable_id(40).size(), 40u);
  EXPECT_TRUE(readable_id(0).empty());
}

}  // namespace
}  // namespace rez::random
