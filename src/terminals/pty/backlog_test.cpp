// The raw backlog of a terminal without a screen: the newest output within
// its bound, from a clean start, its size exact through any run of trims.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminals/pty/backlog.hpp"

using rez::pty::Backlog;

namespace {

std::string joined(const Backlog& b) {
  const auto parts = b.replay();
  return std::accumulate(parts.begin(), parts.end(), std::string());
}

}  // namespace

TEST(PtyBacklog, TrimsToACleanStartAndKeepsItsSizeExact) {
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::vector<std::string> chunks;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"within the bound nothing goes", 64, {"one\n", "two\n", "three"}, "one\ntwo\nthree"},
      {"a whole chunk goes, the next is cut after its first line", 20,
       {"aaaa\nbbbb\n", "cccc\ndddd\n", "ee\n"}, "dddd\nee\n"},
      {"a chunk cut to nothing goes; the next starts clean", 12, {"aaaaaaaaa\n", "x\n", "yyyy\nzz\n"}, "yyyy\nzz\n"},
      {"a cut before an escape keeps the escape", 16,
       {"0123456789\n", "ab\x1b[31mred\n", "tail\n"}, "\x1b[31mred\ntail\n"},
      {"no line or escape: the cut skips a character's tail bytes", 12,
       {"0123456789", "\x80\x80h\xc3\xa9llo", "abc"}, "h\xc3\xa9lloabc"},
      {"a trim drops a chunk already cut once, counting only what was left", 14,
       {"aaa\nbbb\n", "ccc\nddd\n", "eee\n", "fff\nggg\n"}, "fff\nggg\n"},
      {"one chunk past the bound is cut inside", 8, {"first\nsecond\nthird\n"}, "second\nthird\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog b(c.bound);
    for (const auto& chunk : c.chunks) EXPECT_EQ(b.add(chunk), chunk) << "the chunk as kept reads as it came";
    EXPECT_EQ(joined(b), c.kept);
    EXPECT_EQ(b.size(), c.kept.size());
  }
}

// The chunk just added stays readable, whole, even when the trim cuts all
// of it (the caller feeds the screen and the subscribers from it), whether
// it was moved in or copied.
TEST(PtyBacklog, TheChunkJustAddedStaysWholeWhenItIsTrimmed) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved);
    Backlog b(64);
    b.add(std::string(59, 'x') + "\n");
    std::string owned = std::string(15, 'y') + "\n";
    owned.shrink_to_fit();
    const std::string want = owned;
    const auto kept = moved ? b.add(owned, &owned) : b.add(owned);
    EXPECT_EQ(owned.empty(), moved) << "moved in, not copied";
    EXPECT_EQ(kept, want);
    EXPECT_EQ(joined(b), "");
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.add("gh"), "gh");
    EXPECT_EQ(joined(b), "gh");
    EXPECT_EQ(b.size(), 2u);
  }
}

// A long coloured log with wide characters, in chunks of many sizes, some
// moved in: after every add the replay is the tail of all that came, within
// the bound once trimmed, its size is the sum of its parts, and it starts
// clean (after a line feed, at an escape, or on a character's first byte).
TEST(PtyBacklog, ManyTrimsKeepTheTailExact) {
  constexpr std::uint64_t kBound = 64u << 10;
  std::string all;
  for (int i = 0; all.size() < (1u << 20); ++i)
    all += "\x1b[32m[" + std::to_string(i) + "]\x1b[0m caf\xc3\xa9 \xe2\x9c\x93 " + std::string(i % 90, 'x') +
           (i % 7 == 0 ? "" : "\n");
  Backlog b(kBound);
  std::uint32_t seed = 7;
  std::size_t at = 0;
  bool trimmed = false;
  for (int step = 0; at < all.size(); ++step) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(all.size() - at, 1 + (seed >> 8) % (step % 5 == 0 ? 20000 : 700));
    std::string piece = all.substr(at, n);
    const auto kept = step % 3 == 0 ? b.add(piece, &piece) : b.add(piece);
    ASSERT_EQ(kept, std::string_view(all).substr(at, n));
    at += n;
    const std::string got = joined(b);
    ASSERT_EQ(b.size(), got.size()) << step;
    ASSERT_TRUE(std::string_view(all).substr(0, at).ends_with(got)) << step;
    if (got.size() < at) {
      trimmed = true;
      ASSERT_LE(got.size(), kBound) << step;
      const char before = all[at - got.size() - 1];
      const bool clean = before == '\n' || got.empty() || got[0] == '\x1b' ||
                         (static_cast<unsigned char>(got[0]) & 0xC0) != 0x80;
      ASSERT_TRUE(clean) << step;
    }
  }
  EXPECT_TRUE(trimmed);
}

// At the terminal's own bound of 4 MiB: ten chunks of 1 MiB leave the four
// newest, the oldest of them cut after its first line; one chunk larger
// than the bound stays, cut at its front only.
TEST(PtyBacklog, AtItsFourMebibytesTheNewestChunksStay) {
  constexpr std::uint64_t kBound = 4u << 20;
  Backlog b(kBound);
  std::vector<std::string> chunks;
  for (int i = 0; i < 10; ++i) {
    std::string c = std::string(100, static_cast<char>('a' + i)) + "\n";
    c.resize(1u << 20, static_cast<char>('a' + i));
    chunks.push_back(c);
    b.add(chunks.back());
  }
  const auto parts = b.replay();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], chunks[6].substr(101));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(parts[i], chunks[6 + i]);
  EXPECT_EQ(b.size(), 4u * (1u << 20) - 101);

  Backlog one(kBound);
  std::string big = "partial line\nrest";
  big.resize(kBound + 10, 'z');
  EXPECT_EQ(one.add(big), big);
  ASSERT_EQ(one.replay().size(), 1u);
  EXPECT_EQ(one.replay()[0], big.substr(13));
}
