// The release proposal's version rules and forms.
#include "shipping/releases/prepare.hpp"

#include <gtest/gtest.h>

#include "shipping/releases/cut.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace rez::releases {
namespace {

// Without a previous release, patch and minor both lead to 0.1.0. "Minor" with a capital is
// refused, as the words are matched exactly. The last case has two faults, the old version and the
// bump, and must report the old version, which is checked first.
TEST(ReleasePrepare, BumpsFromTheLastRelease) {
  struct Case {
    std::optional<std::string> previous;
    const char* bump;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"1.4.2", "patch", "1.4.3", true},
      {"1.4.2", "minor", "1.5.0", true},
      {"1.4.2", "major", "2.0.0", true},
      {"v2.0.1", "patch", "2.0.2", true},
      {std::nullopt, "patch", "0.1.0", true},
      {std::nullopt, "minor", "0.1.0", true},
      {std::nullopt, "major", "1.0.0", true},
      {"1.4.2", "Minor", "bump must be patch, minor or major, not 'Minor' \u2014 or pass `version`", false},
      {"Spring release", "Minor",
       "the last release's version 'Spring release' is not MAJOR.MINOR.PATCH \u2014 pass `version` explicitly", false},
  };
  for (const auto& c : cases) {
    auto got = bump_version(c.previous, c.bump);
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    // `want` holds the version or the error message, and `ok` tells which of the two is compared.
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want);
  }
}

// Record c has the greatest time but is only planned, so it is passed over. Then b beats a by a
// day, and d has the same time as b but stands later in the list.
TEST(ReleasePrepare, TheLatestReleaseThatWentOutAndTheTaskForm) {
  const auto records = *json::parse(R"([
    {"id":"a","title":"1.2.3","createdAt":"2027-01-01T00:00:00Z","fields":{"status":"verified","version":"1.2.3"}},
    {"id":"b","title":"1.3.0","createdAt":"2027-01-02T00:00:00Z","fields":{"status":"cut","version":"1.3.0"}},
    {"id":"c","title":"9.9.9","createdAt":"2027-01-09T00:00:00Z","fields":{"status":"planned"}},
    {"id":"d","title":"1.3.1","createdAt":"2027-01-02T00:00:00Z","fields":{"status":"cut","version":""}}
  ])");
  const std::vector<json::Value> list(records.as_array().begin(), records.as_array().end());
  auto last = latest_release(list);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->find("id")->as_string(), "d") << "equal times: the later in the list";
  EXPECT_EQ(record_version(*last), std::optional<std::string>("1.3.1")) << "an empty version reads the title";
  // A list holding just the planned record has no last release.
  EXPECT_FALSE(latest_release({list[2]}));
  // Times of two precisions are compared as instants: half a second later
  // is later, although its bytes sort first.
  const auto mixed = *json::parse(R"([
    {"id":"late","createdAt":"2027-01-02T00:00:00.5Z","fields":{"status":"cut"}},
    {"id":"early","createdAt":"2027-01-02T00:00:00Z","fields":{"status":"cut"}}])");
  // "late" stands first in the list, so the rule for ties would choose "early"; only a comparison
  // that sees the half second gives "late".
  EXPECT_EQ(latest_release({mixed.as_array()[0], mixed.as_array()[1]})->find("id")->as_string(), "late");

  // Absent optional members are left out of a task's JSON, not written as null; the second case
  // has a PRD id but no title, as for an item that was not found.
  EXPECT_EQ(json::write(json::to_value(ReleaseTask{"t1", "A", std::nullopt, std::nullopt})), R"({"id":"t1","title":"A"})");
  EXPECT_EQ(json::write(json::to_value(ReleaseTask{"t1", "A", std::string("prd_1"), std::nullopt})),
            R"({"id":"t1","title":"A","prd":"prd_1"})");
  ReleaseDraft d{"0.1.0", std::nullopt, std::nullopt, "x", {}};
  // With neither set, `previous` disappears while `since` stays as null, and the empty task list
  // is still written.
  EXPECT_EQ(json::write(draft_json(d)), R"({"version":"0.1.0","since":null,"changelog":"x","tasks":[]})");
}

}  // namespace
}  // namespace rez::releases
