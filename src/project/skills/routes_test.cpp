/*
 * Tests the skills routes by calling the route functions directly on a temporary projects root,
 * without a server. Query strings are decoded with the same records the router uses, so the tests
 * cover decoding as well as the handlers. The fixture writes two projects and one project copy;
 * each test then lists, reads, removes or writes and checks the status, the JSON and, where it
 * matters, the files left on disk. Shared skills are not written by the fixture: they appear when
 * a route first seeds the bank.
 */
#include "project/skills/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "project/skills/skills.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// A body that does not parse gives a default value, so the checks on its fields fail instead of
// the helper.
json::Value body_of(const http::Response& r) {
  auto v = json::parse(r.body);
  return v ? *v : json::Value();
}

// When there is no error text the whole body is returned in angle brackets, so a failed comparison
// shows what came back.
std::string error_of_skills_routes(const http::Response& r) {
  const json::Value v = body_of(r);
  const json::Value* e = v.find("error");
  return e && e->is_string() ? e->as_string() : "<" + r.body + ">";
}

// Keeps the order of the rows, which the ranking checks depend on. It expects a successful
// listing: "skills" is dereferenced without a check.
std::vector<std::string> slugs(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer.find("skills")->as_array()) out.push_back(row.find("slug")->as_string());
  return out;
}

constexpr const char* kJson = "application/json";

// The routes' records as the router decodes them from a query string.
skills::SkillsQuery skills_query(std::string_view query) { return json::read_query<skills::SkillsQuery>(query).value(); }
// value() throws on a query that does not decode, so refused queries are tested with read_query
// directly.
skills::ProjectIdQuery project_query(std::string_view query) {
  return json::read_query<skills::ProjectIdQuery>(query).value();
}

// Each test gets a new fixture and so its own directory; what one removes or writes is not seen by
// the next.
class SkillRoutes : public ::testing::Test {
 protected:
  testing::TempDir t;
  const fs::path& root() const { return t.path(); }
  void SetUp() override {
    // A project that enables two skills and has its own copy of verify; a
    // project without an enabled list.
    testing::write_file(t / "app/project.json", R"({"meta":{"id":"app","title":"App"},"ai":{"skills":["verify","rez-api"]}})");
    // Has no "ai" part, so its rows must carry no "enabled" field.
    testing::write_file(t / "bare/project.json", R"({"meta":{"id":"bare","title":"Bare"}})");
    // Saved through the bank, not written by hand. The description "Our checks" is what later
    // tells this copy from the shared verify. ASSERT stops the test when the setup fails.
    ASSERT_TRUE(skills::save(root(), std::string("app"),
                             skills::Skill{"verify", "Our checks", "run make check", {}, std::nullopt, {"ours"}}));
  }
};

// Covers the plain list, the ranked list and the list with a project's additions.
TEST_F(SkillRoutes, ListTheBankRankedOrThroughAProjectsEyes) {
  auto all = skills::list_route(root(), skills_query(""));
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value a = body_of(all);
  // The total counts the built-ins seeded by this first call. It must be changed when a built-in
  // is added or taken away, as must the 40 in the removal test.
  EXPECT_EQ(a.find("total")->as_uint(), 41u);
  EXPECT_EQ(a.find("skills")->as_array().size(), 41u);
  const json::Value& first = a.find("skills")->as_array().front();
  EXPECT_EQ(first.find("slug")->as_string(), "artifact");
  EXPECT_EQ(first.find("files")->as_array().size(), 1u);
  EXPECT_TRUE(first.find("verbatim")->as_bool());
  EXPECT_TRUE(first.find("category")->is_string());
  // Without a projectId the project fields are absent, not false or null.
  EXPECT_EQ(first.find("enabled"), nullptr);
  EXPECT_EQ(first.find("source"), nullptr);
  // The query decodes to two spaces, which must give the same slugs in the same order as no query
  // at all.
  EXPECT_EQ(slugs(body_of(skills::list_route(root(), skills_query("q=+%20")))), slugs(a));

  // The capital R shows that the query is lowered before matching. Both expected slugs contain the
  // term and so earn the 3 points for a slug.
  const json::Value review = body_of(skills::list_route(root(), skills_query("q=Review")));
  ASSERT_GE(slugs(review).size(), 2u);
  EXPECT_EQ(slugs(review)[0], "code-review");
  EXPECT_EQ(slugs(review)[1], "review-loop");
  EXPECT_EQ(review.find("total")->as_uint(), slugs(review).size());

  const json::Value app = body_of(skills::list_route(root(), skills_query("projectId=app")));
  for (const auto& row : app.find("skills")->as_array()) {
    const std::string slug = row.find("slug")->as_string();
    SCOPED_TRACE(slug);
    // The setup enables exactly these two. rez-api is enabled without being forked, which shows
    // that the two fields are independent.
    EXPECT_EQ(row.find("enabled")->as_bool(), slug == "verify" || slug == "rez-api");
    EXPECT_EQ(row.find("forked")->as_bool(), slug == "verify");
    EXPECT_EQ(row.find("source")->as_string(), slug == "verify" ? "project" : "global");
    if (slug == "verify") {
      EXPECT_EQ(row.find("description")->as_string(), "Our checks");
      // The project's copy has the single tag "ours", so the row must come from that copy and not
      // from the shared text.
      EXPECT_EQ(row.find("tags")->as_array().size(), 1u);
    }
  }
  const json::Value bare = body_of(skills::list_route(root(), skills_query("projectId=bare")));
  const json::Value& row = bare.find("skills")->as_array().front();
  // A project without an enabled list still gets forked and source.
  EXPECT_EQ(row.find("enabled"), nullptr);
  EXPECT_FALSE(row.find("forked")->as_bool());
  EXPECT_EQ(row.find("source")->as_string(), "global");

  auto unknown = skills::list_route(root(), skills_query("projectId=ghost"));
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(body_of(unknown), json::parse(R"({"error":"no such project: ghost"})").value());
}

// Reads the same slug with four queries; only the project that has a copy may answer "project".
TEST_F(SkillRoutes, ReadOneSkillSayingWhereItCameFrom) {
  const std::pair<const char*, const char*> cases[] = {
      {"projectId=app", "project"}, {"", "global"}, {"projectId=%20%20", "global"}, {"projectId=bare", "global"}};
  for (const auto& [query, source] : cases) {
    auto r = skills::get_route(root(), "verify", project_query(query));
    ASSERT_EQ(r.status, 200u) << query << r.body;
    const json::Value v = body_of(r);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
    // The source is added after the skill's own fields, so it must be the last key.
    EXPECT_EQ(keys.back(), "source");
    EXPECT_EQ(v.find("source")->as_string(), source) << query;
    EXPECT_EQ(v.find("slug")->as_string(), "verify");
    // Both sides must agree: the project's description appears exactly when the source says
    // "project".
    EXPECT_EQ(v.find("description")->as_string() == "Our checks", std::string(source) == "project");
  }
  auto mdx = body_of(skills::get_route(root(), "rez-mdx", project_query("")));
  EXPECT_EQ(mdx.find("files")->as_array().size(), 2u);

  // The status follows the sentence: "no such" gives 404, and a refused slug or project id gives
  // 400. The last case has a valid slug, so it is the project id that is refused.
  const std::tuple<const char*, const char*, unsigned, std::string> refusals[] = {
      {"nope", "", 404, "no such skill: nope"},
      {"Bad", "", 400,
       "'Bad' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter or digit, up to 64 "
       "characters — 'code-review', 'rez-api'."},
      {"verify", "projectId=Up", 400, "project id 'Up' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& [slug, query, status, sentence] : refusals) {
    auto r = skills::get_route(root(), slug, project_query(query));
    EXPECT_EQ(r.status, status) << slug;
    EXPECT_EQ(error_of_skills_routes(r), sentence);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
}

// Removal from the shared bank is recorded in ".removed", while removal from a project only
// uncovers the shared skill.
TEST_F(SkillRoutes, RemoveFromTheBankOrOnlyAProjectsCopy) {
  const fs::path folder = skills::skills_folder(skills::shared_bank(root()));
  auto r = skills::remove_route(root(), "rez-api", project_query(""));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(testing::read_file(folder / ".removed"), "rez-api\n");
  // 41 - 1 = 40. A listing seeds the bank first, so this also shows that seeding does not bring
  // the removed built-in back.
  EXPECT_EQ(body_of(skills::list_route(root(), skills_query(""))).find("total")->as_uint(), 40u);
  EXPECT_EQ(skills::get_route(root(), "rez-api", project_query("")).status, 404u);

  // The skill exists in the shared bank but not in the project. The request must fail with 400 and
  // leave the shared file in place, as the check on disk confirms.
  auto none = skills::remove_route(root(), "code-review", project_query("projectId=app"));
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(error_of_skills_routes(none),
            "'code-review' has no override in this project — nothing to revert (the global bank's copy is what it uses)");
  EXPECT_TRUE(fs::exists(folder / "code-review/SKILL.md"));

  ASSERT_EQ(skills::remove_route(root(), "verify", project_query("projectId=app")).status, 200u);
  // With the project's copy gone, the same request falls back to the shared skill.
  EXPECT_EQ(body_of(skills::get_route(root(), "verify", project_query("projectId=app"))).find("source")->as_string(), "global");
  // Still only the earlier slug: removing a project's copy adds nothing to the shared record.
  EXPECT_EQ(testing::read_file(folder / ".removed"), "rez-api\n");

  // 65 characters is one more than a slug may have.
  auto bad = skills::remove_route(root(), std::string(65, 'a'), project_query(""));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(skills::remove_route(root(), "gone-skill", project_query("")).status, 404u);
}

// Sends one body to the shared bank and then to a project, followed by the bodies that must be
// refused.
TEST_F(SkillRoutes, WriteIntoTheBankOrAProjectsOwnStore) {
  const std::string body = R"({"slug":"deploy-notes","description":"How we ship","body":"# Ship","tags":["ship"],)"
                           R"("files":[{"path":"steps.md","content":"1. tag"}]})";
  // A projectId of one space counts as none, so the answer holds null and the skill can be read
  // without a project.
  auto shared = skills::put_route(root(), project_query("projectId=%20"), kJson, body);
  ASSERT_EQ(shared.status, 200u) << shared.body;
  EXPECT_EQ(shared.body, R"({"ok":true,"slug":"deploy-notes","projectId":null})");
  auto read = body_of(skills::get_route(root(), "deploy-notes", project_query("")));
  EXPECT_EQ(read.find("body")->as_string(), "# Ship");
  EXPECT_EQ(read.find("files")->as_array().size(), 1u);

  auto own = skills::put_route(root(), project_query("projectId=app"), kJson, body);
  EXPECT_EQ(own.body, R"({"ok":true,"slug":"deploy-notes","projectId":"app"})");
  // Looks on disk, because a read through the route could also be answered by the shared skill of
  // the same slug.
  EXPECT_TRUE(fs::exists(skills::skills_folder(*skills::project_bank(root(), "app")) / "deploy-notes/steps.md"));

  auto ghost = skills::put_route(root(), project_query("projectId=ghost"), kJson, R"({"slug":"ghostly","description":"x","body":""})");
  EXPECT_EQ(ghost.status, 404u);
  EXPECT_EQ(error_of_skills_routes(ghost), "no such project: ghost");
  // The refused write must not have fallen back to the shared bank, and the next check shows that
  // it left no project folder.
  EXPECT_EQ(skills::get_route(root(), "ghostly", project_query("")).status, 404u);
  EXPECT_FALSE(fs::exists(t / "ghost"));

  // A missing content type gives 415, broken JSON 400, and valid JSON of the wrong shape 422. The
  // last case shows that tags may be left out but may not be null.
  const std::tuple<std::optional<std::string_view>, const char*, unsigned> bodies[] = {
      {std::nullopt, body.c_str(), 415},
      {kJson, "{", 400},
      {kJson, R"({"description":"no slug"})", 422},
      {kJson, R"({"slug":"x","description":"d","body":"b","files":[{"path":1}]})", 422},
      {kJson, R"({"slug":"x"})", 422},
      {kJson, R"({"slug":"x","description":"d","body":"b","tags":null})", 422},
  };
  for (const auto& [type, text, status] : bodies) EXPECT_EQ(skills::put_route(root(), project_query(""), type, text).status, status) << text;
  // This body decodes, so the refusal comes from the slug rule during the save and is 400, not
  // 422.
  auto bad = skills::put_route(root(), project_query(""), kJson, R"({"slug":"Bad","description":"x","body":""})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(error_of_skills_routes(bad).starts_with("'Bad' is not a usable skill slug."));
}

// The records' edges: an empty projectId is the empty text, not none; the
// key matches only as spelled, so a lower-case one is passed over and the
// route works on the shared bank; a repeated key is refused.
TEST_F(SkillRoutes, QueryRecordsDecodeByTheSharedRules) {
  // The record keeps the empty text; treating it as no project is left to project_param in the
  // routes that use it.
  EXPECT_EQ(json::read_query<skills::SkillsQuery>("projectId=").value().project_id, "");
  EXPECT_EQ(json::read_query<skills::SkillsQuery>("projectid=app&project_id=app").value().project_id, std::nullopt);
  EXPECT_EQ(json::read_query<skills::ProjectIdQuery>("projectId=a&projectId=a").error().message, "duplicate field `projectId`");
  EXPECT_EQ(json::read_query<skills::SkillsQuery>("q=x&q=y").error().message, "duplicate field `q`");
  // The misspelled key is ignored, so the shared verify is returned although the project app has
  // its own copy.
  auto lower = body_of(skills::get_route(root(), "verify", project_query("projectid=app")));
  EXPECT_EQ(lower.find("source")->as_string(), "global");
  // A listing for the empty project id names no project at all.
  EXPECT_EQ(skills::list_route(root(), skills_query("projectId=")).status, 400u);
}

}  // namespace
}  // namespace rez
