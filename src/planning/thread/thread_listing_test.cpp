// A projects root that cannot be listed, beside one that is not there: the
// thread answers the listing's own error rather than a missing project.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "planning/thread/thread.hpp"

namespace rez::thread {
namespace {

TEST(ThreadListing, AFailedListingIsNotAMissingProject) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  struct Case {
    const char* root;
    const char* error;
  } cases[] = {{"file", "Not a directory"}, {"absent", "no such project: p1"}};
  for (const auto& c : cases)
    for (const char* scope : {"self", "tree", "all"}) {
      auto t = item_thread(dir / c.root, "p1", "t1", scope);
      ASSERT_FALSE(t) << c.root << " " << scope;
      EXPECT_EQ(t.error().message, c.error) << c.root << " " << scope;
    }
}

}  // namespace
}  // namespace rez::thread
