// Which runs name a release tag of the app.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "pipeline/pipeline_routes/sync.hpp"

namespace rez::pipeline_routes {
namespace {

// Each case runs against the app "shop"; the ref is streamed into the failure message so a broken
// row can be told from the others.
TEST(ReleaseTags, VersionOfARef) {
  struct Case {
    const char* ref;
    const char* version;  // nullptr: not a release tag of the app
  };
  // The refused refs each break one rule: too few or too many numbers, a suffix, another app, an
  // empty number, or a branch instead of a tag.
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
  // Without the check for an empty app, the prefix would be "-v" and this ref would pass as 1.2.3.
  EXPECT_FALSE(release_version_of_ref("", "-v1.2.3"));
}

// One row per run, in order, each carrying the run's number.
TEST(ReleaseTags, RunRowsOnePerRunInOrder) {
  // Run a is listed twice to show that rows are not merged by id.
  forgejo::GitRun a, b;
  a.id = 7, a.index = 3, a.workflow = "rez-ci.yml", a.status = "success";
  b.id = 9, b.workflow = "rez-release.yml";
  const json::Array rows = run_rows({a, b, a});
  ASSERT_EQ(rows.size(), 3u);
  // Pins the key order, and that empty texts are written out rather than skipped.
  EXPECT_EQ(json::write(rows[0]), R"({"id":7,"index":3,"workflow":"rez-ci.yml","title":"","event":"","gitRef":"",)"
                                  R"("sha":"","status":"success","url":"","created":""})");
  // Run b never sets its index, and the row still carries it, as 0.
  EXPECT_EQ(json::write(rows[1].find("index") ? *rows[1].find("index") : json::Value()), "0");
  EXPECT_EQ(json::write(rows[2]), json::write(rows[0]));
  EXPECT_TRUE(run_rows({}).empty());
}

}  // namespace
}  // namespace rez::pipeline_routes
