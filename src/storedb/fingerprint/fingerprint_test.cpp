#include "storedb/fingerprint/fingerprint.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "base/hash/hash.hpp"
#include "base/testing/testing.hpp"

namespace rez::fingerprint {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& p, const char* text) { std::ofstream(p, std::ios::binary) << text; }

void set_mtime(const fs::path& p, long sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(Fingerprint, EmptyListIsTheHashOfNoBytes) {
  EXPECT_EQ(of_paths(std::span<const fs::path>{}), 0xd1fba762150c532cull);
}

// The bytes fed per file, checked against a hasher fed by hand: presence,
// size, then the time as a flag and a 128-bit count of nanoseconds.
TEST(Fingerprint, FeedsPresenceSizeAndNanoseconds) {
  testing::TempDir t;
  const fs::path a = t.path() / "a", missing = t.path() / "nope";
  put(a, "abc");
  set_mtime(a, 1700000000, 123456789);
  hash::Hasher h;
  h.write_u8(1);
  h.write_u64(3);
  h.write_u64(1);
  const unsigned __int128 ns = static_cast<unsigned __int128>(1700000000) * 1000000000u + 123456789u;
  h.write_u64(static_cast<std::uint64_t>(ns));
  h.write_u64(static_cast<std::uint64_t>(ns >> 64));
  h.write_u8(0);
  const std::vector<fs::path> list{a, missing};
  EXPECT_EQ(of_paths(list), h.finish());
  // The reference form gives the same value.
  std::vector<std::reference_wrapper<const fs::path>> refs{list[0], list[1]};
  EXPECT_EQ(of_paths(refs), of_paths(list));
}

TEST(Fingerprint, ChangesWithAnyFileAndWithOrder) {
  testing::TempDir t;
  const fs::path a = t.path() / "a", b = t.path() / "b";
  put(a, "one");
  set_mtime(a, 1000, 0);
  const std::vector<fs::path> ab{a, b}, ba{b, a};
  const auto base = of_paths(ab);
  EXPECT_EQ(of_paths(ab), base);
  EXPECT_NE(of_paths(ba), base);
  put(b, "x");  // created
  const auto created = of_paths(ab);
  EXPECT_NE(created, base);
  put(a, "three");  // resized
  set_mtime(a, 1000, 0);
  const auto resized = of_paths(ab);
  EXPECT_NE(resized, created);
  set_mtime(a, 1000, 1);  // touched by one nanosecond
  EXPECT_NE(of_paths(ab), resized);
  fs::remove(b);  // deleted
  EXPECT_NE(of_paths(ab), resized);
  // A time before the epoch counts only as "no time".
  set_mtime(a, -5, 0);
  const auto before = of_paths(ab);
  set_mtime(a, -9, 0);
  EXPECT_EQ(of_paths(ab), before);
}
}  // namespace
}  // namespace rez::fingerprint
