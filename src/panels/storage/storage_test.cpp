// The disk space of real folders.
#include "panels/storage/storage.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

using namespace rez;

TEST(DiskFree, RealFoldersAndAMissingOne) {
  rez::testing::TempDir d;
  for (const auto& p : {std::filesystem::path("/"), d.path()}) {
    auto s = storage::disk_free(p);
    ASSERT_TRUE(s) << p;
    EXPECT_GT(s->total, 0u);
    EXPECT_LE(s->free, s->total);
  }
  // statvfs fails on a path that does not exist, so the answer is nullopt and not the figures of
  // the nearest existing parent.
  EXPECT_FALSE(storage::disk_free(d / "missing/folder"));
}
