// The changelog and revision routes through the real control plane.
#include <gtest/gtest.h>

#include <string>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace rez {
namespace {

using control_plane::InProcess;

// Builds one log of 250 entries and checks the filters, the cut and the refusals against it.
TEST(ChangelogRoutes, FiltersLimitAndTotal) {
  InProcess plane;
  // Set for the save and the appends and removed before the first request, so the routes are
  // called without it.
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  project::Project p;
  p.meta.id = "p";
  p.meta.title = "P";
  ASSERT_TRUE(project::save(plane.root(), p));
  // Odd numbers become block_add and even ones step_add, 125 of each, with i running from 0 to 249
  // as the log's sequence does.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(changelog::append(plane.root(), "p", i % 2 ? "block_add" : "step_add",
                                  json::Object{{"recordId", "rec_" + std::to_string(i)}}));
  rez::env::unset_process("REZ_STORE_FORMAT");

  auto all = plane.call("GET", "/api/projects/p/changelog");
  ASSERT_EQ(all.status, 200) << all.body;
  const json::Value a = all.json();
  EXPECT_EQ(a.find("total")->as_uint(), 250u);
  ASSERT_EQ(a.find("entries")->as_array().size(), 100u);
  // Sequences run from 0 to 249, so the newest 100 start at 150.
  EXPECT_EQ(a.find("entries")->as_array().front().find("seq")->as_uint(), 150u) << "the newest 100 in log order";

  // The 56 is made up of rec_1 itself, 5 odd ids from rec_10 to rec_19 and 50 from rec_100 to
  // rec_199. A limit of 0 is a valid request for no entries.
  const struct {
    const char* query;
    std::size_t entries;
  } cases[] = {
      {"?tool=block_add&limit=500", 125},
      {"?tool=block_add&contains=rec_1", 56},  // rec_1, rec_1x, rec_1xx of the odd ones
      {"?contains=rec_249", 1},
      {"?limit=0", 0},
      {"?tool=nope", 0},
  };
  for (const auto& c : cases) {
    auto r = plane.call("GET", std::string("/api/projects/p/changelog") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(r.json().find("entries")->as_array().size(), c.entries) << c.query;
    // The total stays at the log's length whatever the filter or limit.
    EXPECT_EQ(r.json().find("total")->as_uint(), 250u);
  }
  // The query is the route's record: a limit that is no whole number, or a
  // key given twice, is refused before the log is read.
  const struct {
    const char* query;
    const char* refusal;
  } refused[] = {
      {"?limit=ten", "invalid digit found in string"},
      {"?limit=", "cannot parse integer from empty string"},
      {"?tool=a&tool=a", "duplicate field `tool`"},
  };
  for (const auto& c : refused) {
    // The project ghost does not exist, so a 400 here instead of a 404 shows that the query is
    // judged before the project is looked up.
    auto bad = plane.call("GET", std::string("/api/projects/ghost/changelog") + c.query);
    EXPECT_EQ(bad.status, 400) << c.query;
    EXPECT_EQ(bad.body, std::string("Failed to deserialize query string: ") + c.refusal) << c.query;
  }
  // The escaped text decodes to +3, and a leading plus sign is accepted in a number.
  EXPECT_EQ(plane.call("GET", "/api/projects/p/changelog?limit=%2B3").json().find("entries")->as_array().size(), 3u);
  // With a valid query the same missing project gives 404 and is named in the body.
  auto ghost = plane.call("GET", "/api/projects/ghost/changelog");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_NE(ghost.body.find("no such project: ghost"), std::string::npos) << ghost.body;
}

// Follows the revision from an unedited project through one edit, and checks that the edit left
// exactly one entry.
TEST(ChangelogRoutes, RevisionMovesWithEveryWrite) {
  InProcess plane;
  project::Project p;
  p.meta.id = "s";
  p.meta.title = "S";
  ASSERT_TRUE(project::save(plane.root(), p));  // a folder store
  auto first = plane.call("GET", "/api/projects/s/rev");
  ASSERT_EQ(first.status, 200) << first.body;
  // Saving the project wrote no changelog entry and no state, hence revision 0 and a null time.
  EXPECT_EQ(first.body, R"({"rev":0,"stateUpdatedAt":null})");
  // Asking for the revision must not change it, or a client polling this route would see changes
  // that never happened.
  EXPECT_EQ(plane.call("GET", "/api/projects/s/rev").body, first.body);
  // The edit journals under the name given here, which is the tool read back from the log below.
  auto edited = project::edit(plane.root(), "s", "meta_update", [](project::Project& p) -> Result<json::Value> {
    p.meta.title = "S2";
    return json::Value(json::Object{{"title", "S2"}});
  });
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(plane.call("GET", "/api/projects/s/rev").json().find("rev")->as_uint(), 1u);
  auto log = plane.call("GET", "/api/projects/s/changelog").json();
  ASSERT_EQ(log.find("entries")->as_array().size(), 1u);
  // Sequences start at 0 while the revision is a count, so after one write the revision is 1 and
  // the entry's seq is 0.
  EXPECT_EQ(log.find("entries")->as_array()[0].find("seq")->as_uint(), 0u);
  EXPECT_EQ(log.find("entries")->as_array()[0].find("tool")->as_string(), "meta_update");
  EXPECT_EQ(plane.call("GET", "/api/projects/nope/rev").status, 404);
}

}  // namespace
}  // namespace rez
