// Which runs name a release tag of the app.
#include <gtest/gtest.h>

#include "pipeline/pipeline_routes/sync.hpp"

namespace rez::pipeline_routes {
namespace {

TEST(ReleaseTags, VersionOfARef) {
  struct Case {
    const char* ref;
    const char* version;  // nullptr: not a release tag of the app
  };
  const Case cases[] = {
      {"shop-v1.2.3", "1.2.3"},        {"refs/tags/shop-v10.0.12", "10.0.12"}, {"shop-v1.2", nullptr},
      {"shop-v1.2.3.4", nullptr},      {"shop-vv1.2.3", nullptr},              {"shop-v1.2.3-rc1", nullptr},
      {"other-v1.2.3", nullptr},       {"shop-v1..3", nullptr},                {"shop-v.1.2", nullptr},
      {"refs/heads/shop-v1.2.3", nullptr}, {"main", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = release_version_of_ref("shop", c.ref);
    if (c.version)
      EXPECT_EQ(got.value_or("none"), c.version) << c.ref;
    else
      EXPECT_FALSE(got) << c.ref << " gave " << *got;
  }
  EXPECT_FALSE(release_version_of_ref("", "-v1.2.3"));
}

}  // namespace
}  // namespace rez::pipeline_routes
