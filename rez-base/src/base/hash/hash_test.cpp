#include "base/hash/hash.hpp"

#include <gtest/gtest.h>

#include <string>

using rez::hash::Hasher;

// Vectors of SipHash-1-3 with zero keys as the reference hasher computes
// them (texts hashed with their 0xFF terminator).
TEST(Hash, MatchesReferenceVectors) {
  struct Case {
    std::string text;
    std::uint64_t h;
  } cases[] = {
      {"", 0x30406ea523c53defULL},
      {"a", 0x719b50b9a4f0e9f3ULL},
      {"hello", 0xe037876b880b8ed9ULL},
      {"0123456789abcdef", 0x3cdd3ee8e7c8d0cbULL},  // crosses two whole blocks
      {"Zevireru \u2014 \u00FCn\u00EFcode", 0xe1b562bc12d3df8eULL},
  };
  for (const auto& c : cases) EXPECT_EQ(rez::hash::hash_str(c.text), c.h) << c.text;

  EXPECT_EQ(Hasher().finish(), 0xd1fba762150c532cULL);
  Hasher n;
  n.write_u64(42);
  EXPECT_EQ(n.finish(), 0x7b3e724b36ebdf51ULL);

  std::string bytes;
  for (int i = 0; i < 15; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(rez::hash::hash_bytes(bytes), 0xf30eb725bb91c9eaULL);
  // The same algorithm as CPython's bytes hash with a zero seed.
  EXPECT_EQ(rez::hash::hash_bytes("a"), 4644417185603328019ULL);
}

TEST(Hash, StreamingMatchesOneShotAndMixedWrites) {
  Hasher h;
  h.write_str("ab");
  h.write_u64(7);
  h.write_i64(-1);
  h.write_u32(3);
  h.write_u8(1);
  EXPECT_EQ(h.finish(), 0xe256c1379a533c0aULL);

  // Split points must not matter: every cut into two and three writes, so
  // each write starts and ends at every place in a block.
  const std::string s = "the quick brown fox jumps over the lazy dog";
  const std::string_view sv(s);
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    Hasher a;
    a.write_bytes(sv.substr(0, cut));
    a.write_bytes(sv.substr(cut));
    EXPECT_EQ(a.finish(), rez::hash::hash_bytes(s)) << cut;
    for (std::size_t second = cut; second <= s.size(); ++second) {
      Hasher b;
      b.write_bytes(sv.substr(0, cut));
      b.write_bytes(sv.substr(cut, second - cut));
      b.write_bytes(sv.substr(second));
      EXPECT_EQ(b.finish(), rez::hash::hash_bytes(s)) << cut << " " << second;
    }
  }
  // A text's terminator lands at every place in a block: the same as its
  // bytes and 0xFF written apart.
  for (std::size_t n = 0; n <= 17; ++n) {
    Hasher text, apart;
    text.write_str(sv.substr(0, n));
    apart.write_bytes(sv.substr(0, n));
    apart.write_u8(0xFF);
    EXPECT_EQ(text.finish(), apart.finish()) << n;
  }
  // One byte at a time, as the writes of single small integers go.
  Hasher bytewise;
  for (char c : s) bytewise.write_u8(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytewise.finish(), rez::hash::hash_bytes(s));
  char buf[17];
  EXPECT_EQ(rez::hash::to_hex16(0x00ab, buf), "00000000000000ab");
}

// Whole blocks read straight from the text (at any alignment) hash as the
// same bytes fed one at a time, which only ever fill the tail.
TEST(Hash, WholeBlocksMatchByteAtATimeAtEveryAlignment) {
  std::string text;
  for (int i = 0; i < 4099; ++i) text.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  for (std::size_t from : {0, 1, 3, 7, 8, 13}) {
    const std::string_view part = std::string_view(text).substr(from);
    Hasher bytewise;
    for (const char c : part) bytewise.write_u8(static_cast<std::uint8_t>(c));
    EXPECT_EQ(rez::hash::hash_bytes(part), bytewise.finish()) << from;
    Hasher mixed;  // a partial block first, then whole blocks from an odd place
    mixed.write_bytes(part.substr(0, 5));
    mixed.write_bytes(part.substr(5));
    EXPECT_EQ(mixed.finish(), bytewise.finish()) << from;
  }
}

TEST(Hash, Fnv1aOfThePublishedVectors) {
  EXPECT_EQ(rez::hash::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(rez::hash::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(rez::hash::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}
