// The run tabs' Worker folder on real folders: keys and labels per kind,
// the root's dir, ':' escaped, the folder's name when the configuration
// names none, setup steps required, and folders outside the code refused.
#include "providers/worker_folders/run_tabs.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace rez;
using cloudflare::RunKind;
using rez::testing::write_file;

// Builds one code folder with a Worker for each naming and setup case, then runs a table of
// accepted requests and a table of refused ones against it. Expected messages are compared whole,
// so a change of wording in the code has to be made here too.
TEST(WorkerRunTabs, KeysLabelsAndRefusals) {
  rez::testing::TempDir t;
  // Resolved first because the temporary directory may itself be reached through a symlink, and
  // the expected messages contain full paths.
  const fs::path code = fs::canonical(t.path()) / "code";
  write_file(code / "wrangler.json", R"({"name": "api"})");
  // No name in this configuration, so the tab has to take "edge-fn" from the folder.
  write_file(code / "workers/edge-fn/wrangler.toml", "main = \"src/index.ts\"\n");
  // The colon in the folder name would clash with the key's separators; the expected key carries
  // it as %3A.
  write_file(code / "a:b/wrangler.jsonc", R"({"name": "colon"})");
  // The number among the steps must be passed over without making the whole record invalid.
  write_file(code / "a:b/.rez/function.json", R"({"setup": ["npm i", 3, "npm run build"]})");
  write_file(code / "workers/text-setup/wrangler.json", R"({"name": "ts"})");
  // Here setup is a string instead of an array, which has to count as having no steps.
  write_file(code / "workers/text-setup/.rez/function.json", R"({"setup": "npm i"})");
  // A valid Worker beside the code folder, so "../other" is refused for where it lies and not for
  // lacking a configuration.
  write_file(t.path() / "other/wrangler.json", R"({"name": "other"})");
  // Stands in for the project registry: it knows p1 alone and answers 404 otherwise, which
  // worker_run_tab must pass on unchanged.
  const cloudflare::CodeFolderOf folders = [&](std::string_view id) -> Result<fs::path, cloudflare::JobFailure> {
    if (id != "p1") return std::unexpected(cloudflare::JobFailure{404, "no such project: " + std::string(id)});
    return code;
  };
  // The first three rows ask for the same root folder and differ by kind: dev has "." as its dir,
  // while logs and deploy leave it empty, hence the two colons in a row.
  struct Case {
    RunKind kind;
    const char* path;
    const char* key;
    const char* label;
  } cases[] = {
      {RunKind::Dev, ".", "cloud-dev:.:api", "Dev \u00b7 api"},
      {RunKind::Tail, ".", "cloud-tail::api", "Logs \u00b7 api"},
      {RunKind::Deploy, ".", "cloud-deploy::api", "Deploy \u00b7 api"},
      {RunKind::Deploy, "workers/edge-fn", "cloud-deploy:workers/edge-fn:edge-fn", "Deploy \u00b7 edge-fn"},
      {RunKind::Setup, "a:b", "cloud-setup:a%3Ab:colon", "Setup \u00b7 colon"},
  };
  for (const auto& c : cases) {
    auto tab = cloudflare::worker_run_tab(c.kind, folders, "p1", c.path);
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(tab) << c.path << ": " << tab.error().message;
    EXPECT_EQ(tab->key, c.key);
    EXPECT_EQ(tab->label, c.label);
  }
  // Tests the step reader directly: the strings keep their order and the 1 between them is
  // dropped.
  EXPECT_EQ(cloudflare::setup_steps(*json::parse(R"({"setup": ["a", 1, "b"]})")), (std::vector<std::string>{"a", "b"}));

  // The rows follow the order of the checks: unknown project, path outside the code, no
  // configuration, then no setup steps. The "workers" folder appears for two kinds because setup
  // words the missing configuration differently.
  struct Refusal {
    RunKind kind;
    std::string project, path;
    std::uint16_t status;
    std::string error;
  } refusals[] = {
      {RunKind::Dev, "p9", ".", 404, "no such project: p9"},
      {RunKind::Dev, "p1", "../other", 400, (code / "../other").string() + " is outside the project repository"},
      {RunKind::Deploy, "p1", "workers", 400, "no wrangler.json/.jsonc/.toml in " + (code / "workers").string()},
      {RunKind::Setup, "p1", "workers", 400, "no wrangler config found in " + (code / "workers").string()},
      {RunKind::Setup, "p1", ".", 404, code.string() + " has no setup steps"},
      {RunKind::Setup, "p1", "workers/text-setup", 404, (code / "workers/text-setup").string() + " has no setup steps"},
  };
  for (const auto& r : refusals) {
    auto tab = cloudflare::worker_run_tab(r.kind, folders, r.project, r.path);
    ASSERT_FALSE(tab) << r.path;
    EXPECT_EQ(tab.error().status, r.status) << r.path;
    EXPECT_EQ(tab.error().message, r.error);
  }
}

TEST(WorkerRunTabs, SelectedWorktreeOnlyWhenListedAndNotTheMainOne) {
  // One project per outcome: p1 selects a side worktree, p2 its main one, p3 a path no longer
  // listed, and p4 selects nothing.
  const auto snapshot = json::parse(R"({"projects": [
    {"projectId": "p1", "worktrees": [{"path": "/r", "isMain": true}, {"path": "/r-wt", "isMain": false}], "selected": "/r-wt"},
    {"projectId": "p2", "worktrees": [{"path": "/s", "isMain": true}], "selected": "/s"},
    {"projectId": "p3", "worktrees": [{"path": "/t", "isMain": true}], "selected": "/gone"},
    {"projectId": "p4", "worktrees": [{"path": "/u", "isMain": true}]}]})");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(cloudflare::selected_worktree(*snapshot, "p1"), "/r-wt");
  // p5 is not in the snapshot, and P1 shows that ids are matched with case.
  for (const char* none : {"p2", "p3", "p4", "p5", "P1"}) EXPECT_FALSE(cloudflare::selected_worktree(*snapshot, none)) << none;
}

}  // namespace

// A tab's Worker scope: the folder below the working folder, a directory
// whose configuration names that Worker (or names none and is the folder
// of that name).
TEST(WorkerRunTabs, ScopeChecks) {
  rez::testing::TempDir t;
  const fs::path code = fs::canonical(t.path()) / "code";
  write_file(code / "workers/api/wrangler.jsonc", R"({"name": "api"})");
  write_file(code / "workers/edge-fn/wrangler.toml", "main = \"src/index.ts\"\n");
  write_file(code / "notes.md", "x");
  write_file(code / "plain/readme.md", "x");
  // An empty refusal means the scope is accepted. The two edge-fn rows share a nameless
  // configuration: the folder's own name passes, and another name is told that the configuration
  // has none.
  struct Case {
    const char* folder;
    const char* name;
    std::optional<std::string> refusal;
  } cases[] = {
      {"workers/api", "api", std::nullopt},
      {"workers/edge-fn", "edge-fn", std::nullopt},
      {"workers/edge-fn", "other", "the wrangler config at 'workers/edge-fn' has no name"},
      {"workers/api", "web", "the wrangler config at 'workers/api' names worker 'api', not 'web'"},
      {"notes.md", "api", "'notes.md' is not a directory"},
      {"plain", "api", "no wrangler config found at 'plain'"},
      {"../x", "api", "'../x' leads outside " + code.string()},
      {"/etc", "api", "'/etc' is not a relative path"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudflare::check_worker_folder(code, c.folder, c.name), c.refusal) << c.folder;
  // Written after the table has run, so the rows above see a code folder without a configuration
  // of its own.
  write_file(code / "wrangler.toml", "main = \"src/index.ts\"\n");
  // An empty folder means the working folder itself. Its configuration names no Worker, so "code"
  // has to come from the path, and "." below must give the same answer.
  EXPECT_EQ(cloudflare::check_worker_folder(code, "", "code"), std::nullopt) << "the code folder by its own name";
  EXPECT_EQ(cloudflare::check_worker_folder(code, ".", "code"), std::nullopt);
}
