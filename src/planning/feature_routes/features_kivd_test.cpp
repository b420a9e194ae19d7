// The feature map on the real kivd: a committed repository scanned, the
// tree read back, one feature linked to a commit, over HTTP on port 0.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"

namespace {

using rez::kivd_fixture::Served;
namespace testing = rez::testing;

// Drives feature scans on a running server over HTTP and checks the trees, links and refusals that
// come back. Each test writes a small repository in a temporary folder, commits it with git_kivd,
// registers the folder as a project and then posts a scan; the results are read through the tree,
// feature and collection routes. git_kivd exports a fixed identity, so commits work on a machine
// without one, and returns trimmed output, which is how hashes are taken. Its arguments reach the
// shell unquoted, so callers may chain commands with && but must do their own quoting.
std::string git_kivd(const std::filesystem::path& repo, const std::string& args) {
  auto r = testing::run_shell("cd '" + repo.string() +
                              "' && export GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=A "
                              "GIT_COMMITTER_EMAIL=a@x GIT_CONFIG_NOSYSTEM=1 && git " + args);
  EXPECT_EQ(r.code, 0) << r.err;
  return std::string(rez::text::trim(r.out));
}

// A Next.js repository of the two pages and the files given, committed
// once, made the project p1's folder.
void pages_project_kivd(const Served& s, const std::filesystem::path& repo,
                        const std::vector<std::pair<std::string, std::string>>& more) {
  testing::write_file(repo / "next.config.js", "module.exports = {};\n");
  testing::write_file(repo / "app/page.tsx", "export default function Home() {}\n");
  // A folder name in parentheses is a Next.js route group and adds nothing to the URL, so this
  // page is expected as /about.
  testing::write_file(repo / "app/(marketing)/about/page.tsx", "export default function About() {}\n");
  for (const auto& [path, text] : more) testing::write_file(repo / path, text);
  git_kivd(repo, "init -q && git add -A && git commit -q -m first");
  auto made = s.call("POST", "/api/projects",
                     rez::json::write(rez::json::Value(rez::json::Object{{"id", "p1"}, {"title", "P1"}, {"folder", repo.string()}})));
  ASSERT_EQ(made.status, 200u) << made.body;
}

TEST(FeaturesKivd, ScanTreeAndLinkOverHttp) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  testing::TempDir tmp;
  const std::filesystem::path repo = tmp.path() / "R1";
  // An ASSERT inside the helper leaves only the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(pages_project_kivd(s, repo,
                                             {{"app/users/[id]/page.tsx", "import { u } from '../../../lib/users';\n"},
                                              {"lib/users.ts", "export const u = 1;\n"},
                                              {"node_modules/x/app/page.tsx", "x\n"}}));
  const std::string head = git_kivd(repo, "rev-parse HEAD");

  auto dry = s.call("POST", "/api/projects/p1/features/scan", R"({"dryRun":true})");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  // Compared as literal text, so the order counts too: the application first, then the routes.
  // [id] appears as :id, and the page under node_modules must have no entry.
  EXPECT_NE(dry.body.find(R"("created":["app","route:/","route:/about","route:/users/:id"])"), std::string::npos)
      << dry.body;
  auto scan = s.call("POST", "/api/projects/p1/features/scan", "{}");
  ASSERT_EQ(scan.status, 200u) << scan.body;
  auto tree = s.call("GET", "/api/projects/p1/features");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  const rez::json::Value t = tree.json();
  // Record ids are not known in advance, so the page is picked out by the title the scan gave it.
  std::string users;
  for (const auto& n : rez::kivd_fixture::member(t, "nodes").as_array())
    if (rez::kivd_fixture::str(n, "title") == "User detail") users = rez::kivd_fixture::str(n, "id");
  ASSERT_FALSE(users.empty()) << tree.body;
  // Only the first seven characters of the hash are sent, yet the answer must contain the full
  // one, so the server has to resolve the short form in the repository.
  auto link = s.call("POST", "/api/projects/p1/features/" + users + "/link",
                     R"({"type":"commit","ref":")" + head.substr(0, 7) + R"("})");
  ASSERT_EQ(link.status, 200u) << link.body;
  EXPECT_NE(link.body.find(head), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/features/nope").status, 404u);
  // The feature ask is served: its refusals come before any model runs.
  auto blank = s.call("POST", "/api/projects/p1/features/" + users + "/ask", R"({"q":" "})");
  EXPECT_EQ(blank.status, 400u) << blank.body;
  EXPECT_EQ(rez::kivd_fixture::str(blank.json(), "error"), "the question is empty — nothing to ask");
  // Here the question is good and the feature is missing, which must give 404 rather than 400.
  auto gone = s.call("POST", "/api/projects/p1/features/nope/ask", R"({"q":"why?"})");
  EXPECT_EQ(gone.status, 404u) << gone.body;
  EXPECT_EQ(rez::kivd_fixture::str(gone.json(), "error"), "no such feature: nope");
  auto overview = s.call("GET", "/api/projects/p1/overview?scope=bad");
  EXPECT_EQ(overview.status, 400u);
  EXPECT_EQ(rez::kivd_fixture::str(overview.json(), "error"), "scope 'bad' must be one of: self, tree, all");
}


// Commits linked by the scan: a "Feature:" trailer names a feature by its
// title in any case (the commit touches none of its files), and a commit
// that changes a feature's file links by files; each with its provenance.
TEST(FeaturesKivd, TheScanLinksCommitsByTrailerAndByFiles) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  testing::TempDir tmp;
  const std::filesystem::path repo = tmp.path() / "R1";
  ASSERT_NO_FATAL_FAILURE(pages_project_kivd(s, repo, {}));
  // This first scan creates the Home and About records, which the two commits made below are then
  // linked to.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/features/scan", "{}").status, 200u);

  testing::write_file(repo / "README.md", "# P1\n");
  // Each -m becomes its own paragraph, so the Feature line stands in the last one, where git
  // expects trailers. It says "about" in lower case while the title is "About", and README.md
  // belongs to neither page.
  git_kivd(repo, "add README.md && git commit -q -m 'Say what it is' -m 'Feature: about'");
  const std::string by_trailer = git_kivd(repo, "rev-parse HEAD");
  testing::write_file(repo / "app/page.tsx", "export default function Home() { return 1; }\n");
  // The -a flag is enough here because app/page.tsx is already tracked; the new README.md above
  // needed an explicit add.
  git_kivd(repo, "commit -q -am 'Home returns one'");
  const std::string by_files = git_kivd(repo, "rev-parse HEAD");
  auto scan = s.call("POST", "/api/projects/p1/features/scan", "{}");
  ASSERT_EQ(scan.status, 200u) << scan.body;
  // Kept by value, so that the reference taken into it next does not depend on how long the parsed
  // answer lives.
  const rez::json::Value report = rez::kivd_fixture::member(scan.json(), "report");
  const rez::json::Value& commits = rez::kivd_fixture::member(rez::kivd_fixture::member(report, "links"), "commits");
  std::uint64_t n = 0;
  // A lower bound: the two new commits must be counted, and further links are allowed.
  EXPECT_TRUE(commits.get_u64(n) && n >= 2u) << scan.body;

  const rez::json::Value listed = s.call("GET", "/api/projects/p1/c/features").json();
  std::map<std::string, rez::json::Value> by_title;
  for (const auto& r : rez::kivd_fixture::member(listed, "records").as_array())
    by_title[rez::kivd_fixture::str(r, "title")] = rez::kivd_fixture::member(r, "fields");
  // Checked first, because by_title[title] in the lambda would quietly insert an empty value for a
  // missing title.
  ASSERT_TRUE(by_title.contains("About") && by_title.contains("Home")) << rez::json::write(listed);
  // Folds two separate facts into one string: whether the hash is in the record's commits list,
  // and which rule the via entry "commit:<hash>" names. A commit linked by its trailer gives
  // "listed trailer"; one that is in neither place gives "unlisted -".
  auto linked = [&](const std::string& title, const std::string& hash) {
    const rez::json::Value& f = by_title[title];
    const rez::json::Value* list = f.find("commits");
    bool listed_there = false;
    if (list && list->is_array())
      for (const auto& c : list->as_array()) listed_there = listed_there || (c.is_string() && c.as_string() == hash);
    const rez::json::Value* via = f.find("via");
    const rez::json::Value* entry = via ? via->find("commit:" + hash) : nullptr;
    return std::string(listed_there ? "listed " : "unlisted ") + (entry ? rez::kivd_fixture::str(*entry, "by") : "-");
  };
  // Each commit is checked against both features, so a link that spreads to the wrong one fails
  // just as a missing link does.
  EXPECT_EQ(linked("About", by_trailer), "listed trailer");
  EXPECT_EQ(linked("Home", by_trailer), "unlisted -");
  EXPECT_EQ(linked("Home", by_files), "listed files");
  EXPECT_EQ(linked("About", by_files), "unlisted -");
  const rez::json::Value& via = rez::kivd_fixture::member(by_title["About"], "via");
  const rez::json::Value& entry = rez::kivd_fixture::member(via, "commit:" + by_trailer);
  // Compared in written form, so the confidence must be serialized as 1.0 and not as 1.
  EXPECT_EQ(rez::json::write(rez::kivd_fixture::member(entry, "confidence")), "1.0");
  EXPECT_EQ(rez::kivd_fixture::member(entry, "auto"), rez::json::Value(true));

  // A second scan adds nothing it already linked.
  auto again = s.call("POST", "/api/projects/p1/features/scan", "{}");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(rez::kivd_fixture::member(rez::kivd_fixture::member(rez::kivd_fixture::member(again.json(), "report"),
                                                                "links"),
                                      "commits"),
            rez::json::Value(std::uint64_t{0}));
}

// Layout folders and generated route trees: the layout is a section under
// the application, and the page under it names it as its parent; the route
// tree's root route file is the application's.
TEST(FeaturesKivd, LayoutSectionsHoldTheirPages) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  testing::TempDir tmp;
  const std::filesystem::path next = tmp.path() / "next";
  // The same pages without a Next.js configuration are no application's.
  const std::filesystem::path bare = tmp.path() / "bare";
  // Both folders get the same pages and the same next dependency. Only the configuration file
  // written after the loop tells them apart, so the dependency alone must not be enough to make an
  // application.
  for (const auto& folder : {next, bare}) {
    testing::write_file(folder / "package.json", R"({"dependencies":{"next":"14.0.0"}})");
    testing::write_file(folder / "app/page.tsx", "export default function Home() {}\n");
    testing::write_file(folder / "app/dashboard/layout.tsx", "export default function Shell() {}\n");
    testing::write_file(folder / "app/dashboard/settings/page.tsx", "export default function Settings() {}\n");
  }
  testing::write_file(next / "next.config.mjs", "export default {};\n");
  const std::filesystem::path tan = tmp.path() / "tan";
  testing::write_file(tan / "package.json", R"({"dependencies":{"@tanstack/react-router":"1.0.0"}})");
  testing::write_file(tan / "src/routes/__root.tsx", "export const Route = 1;\n");
  testing::write_file(tan / "src/routes/_layout.tsx", "export const Route = 1;\n");
  testing::write_file(tan / "src/routes/_layout/settings.tsx", "export const Route = 1;\n");
  // A cut-down generated route tree. The layout has an id but no path, and settings names the
  // layout as its parent, so the page's URL is /settings with no layout segment, while the layout
  // is keyed by its id as /_layout.
  testing::write_file(tan / "src/routeTree.gen.ts",
                      "import { Route as rootRouteImport } from './routes/__root'\n"
                      "import { Route as LayoutRouteImport } from './routes/_layout'\n"
                      "import { Route as LayoutSettingsRouteImport } from './routes/_layout/settings'\n"
                      "const LayoutRoute = LayoutRouteImport.update({\n  id: '/_layout',\n"
                      "  getParentRoute: () => rootRouteImport,\n} as any)\n"
                      "const LayoutSettingsRoute = LayoutSettingsRouteImport.update({\n  id: '/settings',\n"
                      "  path: '/settings',\n  getParentRoute: () => LayoutRoute,\n} as any)\n");
  struct Case {
    std::filesystem::path repo;
    std::string id, layout, page;
  } cases[] = {{next, "p1", "route-layout:/dashboard", "route:/dashboard/settings"},
               {tan, "p2", "route-layout:/_layout", "route:/settings"},
               {bare, "p3", "", ""}};
  // All cases share one server, and a project id of their own keeps their trees apart.
  for (const auto& c : cases) {
    git_kivd(c.repo, "init -q && git add -A && git commit -q -m first");
    auto made = s.call("POST", "/api/projects",
                       rez::json::write(rez::json::Value(
                           rez::json::Object{{"id", c.id}, {"title", c.id}, {"folder", c.repo.string()}})));
    ASSERT_EQ(made.status, 200u) << made.body;
    auto scan = s.call("POST", "/api/projects/" + c.id + "/features/scan", "{}");
    ASSERT_EQ(scan.status, 200u) << scan.body;
    auto tree = s.call("GET", "/api/projects/" + c.id + "/features");
    ASSERT_EQ(tree.status, 200u) << tree.body;
    const rez::json::Value t = tree.json();
    // These point into the nodes of t, so t must stay alive and unchanged until the end of the
    // pass.
    const rez::json::Value* layout = nullptr;
    const rez::json::Value* page = nullptr;
    const rez::json::Value* app = nullptr;
    std::size_t routes = 0;
    for (const auto& n : rez::kivd_fixture::member(t, "nodes").as_array()) {
      const std::string key = rez::kivd_fixture::str(n, "key");
      if (key == c.layout) layout = &n;
      if (key == c.page) page = &n;
      if (key == "app") app = &n;
      // Adds one for each match. The bare prefix covers both "route:" and "route-layout:" keys, so
      // a count of zero rules out pages and layouts alike.
      routes += key.starts_with("route");
    }
    // A case that names no page is the repository that must yield no routes; there is nothing to
    // dereference, so the checks below are skipped.
    if (c.page.empty()) {
      EXPECT_EQ(routes, 0u) << tree.body;
      continue;
    }
    ASSERT_TRUE(layout && page && app) << tree.body;
    EXPECT_EQ(rez::kivd_fixture::str(*app, "kind"), "application");
    EXPECT_EQ(rez::kivd_fixture::str(*layout, "kind"), "section");
    EXPECT_EQ(rez::kivd_fixture::str(*layout, "parent"), rez::kivd_fixture::str(*app, "id")) << tree.body;
    auto held = s.call("GET", "/api/projects/" + c.id + "/features/" + rez::kivd_fixture::str(*app, "id"));
    ASSERT_EQ(held.status, 200u) << held.body;
    // Tested in both directions: the root route file must show up in the application's detail for
    // p2 and must not for p1.
    EXPECT_EQ(held.body.find("src/routes/__root.tsx") != std::string::npos, c.id == "p2") << held.body;
    // Closes the chain: the page hangs under the section, and the section was shown above to hang
    // under the application.
    EXPECT_EQ(rez::kivd_fixture::str(*page, "parent"), rez::kivd_fixture::str(*layout, "id")) << tree.body;
  }
}

}  // namespace
