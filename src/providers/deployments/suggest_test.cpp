// Target suggestions from a Workers index the test hands in, over a project
// saved in a real project folder with a real repository folder.
#include "providers/deployments/suggest.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez::deploy_targets {
namespace {

namespace fs = std::filesystem;

// Places "other" ahead of "p1", so the lookup has to pass an entry that does not match. `workers`
// has to be the text of a JSON array.
json::Value index_of(const char* workers) {
  return *json::parse(std::string(R"({"account":{"id":"acc1"},"projects":[{"projectId":"other","workers":[]},)") +
                      R"({"projectId":"p1","workers":)" + workers + "}],\"errors\":[]}");
}

std::vector<std::string> names(const json::Array& suggestions) {
  std::vector<std::string> out;
  for (const auto& s : suggestions) out.push_back(s.find("name")->as_string());
  return out;
}

TEST(TargetSuggestions, WorkersOfTheProjectNotDeclaredYet) {
  // The entries exercise the filters one by one: underscores, a placeholder, a skipped folder
  // segment, a declared name, a repeated name and an element that is not an object. ".hidden" has
  // neither double underscores nor braces, so it is is_resource_name that has to refuse it.
  const json::Value index = index_of(R"([
    {"name":"idle","path":"workers/idle","urls":[],"deployed":false},
    {"name":"__x__","path":"w","deployed":true},
    {"name":"{{name}}","path":"w","deployed":true},
    {"name":"demo","path":"packages/examples/demo","deployed":true},
    {"name":"declared","path":"w","deployed":true},
    {"name":".hidden","path":"w","deployed":true},
    {"name":"api","path":"apps/web/api","urls":["https://api.workers.dev","https://api.shop.example"],"deployed":true},
    {"name":"api","path":"apps/web/other","deployed":true},
    {"name":"site","path":"apps/website","deployed":true},
    {"name":"dev","urls":["https://dev.workers.dev"],"deployed":"yes"},
    7
  ])");
  std::vector<project::DeployTarget> current{{"t1", "worker", "declared"}};
  const json::Array all = worker_suggestions(index, "p1", current, {});
  // "api" and "site" are deployed and come first in index order. "dev" follows "idle" because its
  // deployed member is a text, not a boolean.
  EXPECT_EQ(names(all), (std::vector<std::string>{"api", "site", "idle", "dev"}));
  EXPECT_EQ(json::write(all[0]),
            R"({"kind":"worker","name":"api","path":"apps/web/api","deployed":true,)"
            R"("reason":"a wrangler config at apps/web/api names this Worker, and it is deployed","url":"https://api.shop.example"})");
  EXPECT_EQ(json::write(all[2]),
            R"({"kind":"worker","name":"idle","path":"workers/idle","deployed":false,)"
            R"j("reason":"a wrangler config at workers/idle names this Worker (not deployed on this account)"})j");
  // With a single workers.dev address the fallback is kept, and the absent path shows as ".".
  EXPECT_EQ(*all[3].find("url"), json::Value("https://dev.workers.dev"));
  EXPECT_EQ(*all[3].find("path"), json::Value("."));

  // "site" shares only leading letters with the scope folder, and "dev" lies at ".", so both drop
  // out. The second "api" is in scope but repeats a name.
  EXPECT_EQ(names(worker_suggestions(index, "p1", current, {"./apps/web/"})), (std::vector<std::string>{"api"}));
  EXPECT_TRUE(worker_suggestions(index, "nope", current, {}).empty());

  EXPECT_TRUE(path_in_scope("apps/web/api", {" ./apps/web/ "}));
  EXPECT_TRUE(path_in_scope("/apps/web/", {"apps/web"}));
  EXPECT_FALSE(path_in_scope("apps/website", {"apps/web"}));
  // All three entries reduce to nothing usable, so the scope does not restrict.
  EXPECT_TRUE(path_in_scope("anything", {".", "", "/"}));

  EXPECT_TRUE(index_mentions_project(index, "other"));
  EXPECT_TRUE(index_mentions_project(*json::parse(R"({"projects":[],"errors":[{"projectId":"p2"}]})"), "p2"));
  // The numeric id 7 does not match the text "7", since ids are compared as strings only.
  EXPECT_FALSE(index_mentions_project(*json::parse(R"({"projects":[{"projectId":7}]})"), "7"));
  EXPECT_FALSE(index_mentions_project(json::Value("x"), "p1"));
}

// Runs suggest over a saved project and a repository folder holding deploy.yml, with callbacks
// that stand for an outdated index, an index listing the project among its errors, and a failing
// one.
TEST(TargetSuggestions, TheRouteReadsTheIndexAgainOnlyForAProjectItDoesNotList) {
  testing::TempDir t;
  const fs::path root = t / "projects", repo = t / "repo";
  testing::write_file(repo / ".github" / "workflows" / "deploy.yml", "on: push\n");
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  project::Project p;
  p.meta.id = "p1";
  p.meta.title = "My Shop";
  p.meta.repo = repo.string();
  p.meta.working_dir = repo.string();
  ASSERT_TRUE(project::save(root, p).has_value());

  // Records the refresh flag of each call, so the vector shows both how often and in which order
  // the index was read.
  std::vector<bool> asked;
  const json::Value listed = index_of(R"([{"name":"shop-api","path":"workers/shop-api","deployed":true},{"name":"__x__","path":"x"}])");
  const WorkersIndex cached_then_fresh = [&](bool refresh) -> Result<json::Value> {
    asked.push_back(refresh);
    // This answer does not mention p1, which forces the second read; the account in the result
    // below can then only come from the refreshed index.
    if (!refresh) return *json::parse(R"({"account":null,"projects":[],"errors":[]})");
    return listed;
  };
  auto got = suggest(root, "p1", cached_then_fresh);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
  EXPECT_EQ(json::write(*got),
            R"({"projectId":"p1","suggestions":[{"kind":"worker","name":"shop-api","path":"workers/shop-api","deployed":true,)"
            R"("reason":"a wrangler config at workers/shop-api names this Worker, and it is deployed"},)"
            R"j({"kind":"github-actions","name":"deploy.yml","reason":"the repo has .github/workflows/deploy.yml (the 073 CI/CD workflow)"}],)j"
            R"("account":{"id":"acc1"}})");

  asked.clear();
  const WorkersIndex errors_list = [&](bool refresh) -> Result<json::Value> {
    asked.push_back(refresh);
    return *json::parse(R"({"projects":[],"errors":[{"projectId":"p1"}]})");
  };
  ASSERT_TRUE(suggest(root, "p1", errors_list).has_value());
  // Being listed under errors is enough: one read, and no refresh.
  EXPECT_EQ(asked, (std::vector<bool>{false}));

  // No index: the note, and the workflow still proposed unless declared.
  const WorkersIndex broken = [](bool) -> Result<json::Value> { return fail("Cloudflare is not configured"); };
  // The callback's own error text does not appear; the note is the fixed sentence, and the account
  // is null.
  EXPECT_EQ(json::write(*suggest(root, "p1", broken)),
            R"({"projectId":"p1","suggestions":[{"kind":"github-actions","name":"deploy.yml","reason":"the repo has )"
            R"j(.github/workflows/deploy.yml (the 073 CI/CD workflow)"}],"account":null,"notes":["the Cloudflare workers index could not be read"]})j");
  p.meta.deploy = project::DeployConfig{};
  p.meta.deploy->targets.push_back({"gh", "github-actions", "deploy.yml"});
  ASSERT_TRUE(project::save(root, p).has_value());
  // The workflow file is still on disk, so the empty list comes from the declared target alone.
  EXPECT_EQ(json::write(*json::Value(*suggest(root, "p1", broken)).find("suggestions")), "[]");
  // A project that does not load fails the whole call, whereas the broken index above did not.
  EXPECT_FALSE(suggest(root, "nope", broken).has_value());
}

}  // namespace
}  // namespace rez::deploy_targets
