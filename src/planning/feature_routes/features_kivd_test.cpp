// The feature map on the real kivd: a committed repository scanned, the
// tree read back, one feature linked to a commit, over HTTP on port 0.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"

namespace {

using rez::kivd_fixture::Served;
namespace testing = rez::testing;

std::string git_kivd(const std::filesystem::path& repo, const std::string& args) {
  auto r = testing::run_shell("cd '" + repo.string() +
                              "' && export GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=A "
                              "GIT_COMMITTER_EMAIL=a@x GIT_CONFIG_NOSYSTEM=1 && git " + args);
  EXPECT_EQ(r.code, 0) << r.err;
  return std::string(rez::text::trim(r.out));
}

TEST(FeaturesKivd, ScanTreeAndLinkOverHttp) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  testing::TempDir tmp;
  const std::filesystem::path repo = tmp.path() / "R1";
  testing::write_file(repo / "app/page.tsx", "export default function Home() {}\n");
  testing::write_file(repo / "app/(marketing)/about/page.tsx", "export default function About() {}\n");
  testing::write_file(repo / "app/users/[id]/page.tsx", "import { u } from '../../../lib/users';\n");
  testing::write_file(repo / "lib/users.ts", "export const u = 1;\n");
  testing::write_file(repo / "node_modules/x/app/page.tsx", "x\n");
  git_kivd(repo, "init -q && git add -A && git commit -q -m first");
  const std::string head = git_kivd(repo, "rev-parse HEAD");
  auto made = s.call("POST", "/api/projects",
                     rez::json::write(rez::json::Value(rez::json::Object{{"id", "p1"}, {"title", "P1"}, {"folder", repo.string()}})));
  ASSERT_EQ(made.status, 200u) << made.body;

  auto dry = s.call("POST", "/api/projects/p1/features/scan", R"({"dryRun":true})");
  ASSERT_EQ(dry.status, 200u) << dry.body;
  EXPECT_NE(dry.body.find(R"("created":["route:/","route:/about","route:/users/:id"])"), std::string::npos) << dry.body;
  auto scan = s.call("POST", "/api/projects/p1/features/scan", "{}");
  ASSERT_EQ(scan.status, 200u) << scan.body;
  auto tree = s.call("GET", "/api/projects/p1/features");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  const rez::json::Value t = tree.json();
  std::string users;
  for (const auto& n : rez::kivd_fixture::member(t, "nodes").as_array())
    if (rez::kivd_fixture::str(n, "title") == "User detail") users = rez::kivd_fixture::str(n, "id");
  ASSERT_FALSE(users.empty()) << tree.body;
  auto link = s.call("POST", "/api/projects/p1/features/" + users + "/link",
                     R"({"type":"commit","ref":")" + head.substr(0, 7) + R"("})");
  ASSERT_EQ(link.status, 200u) << link.body;
  EXPECT_NE(link.body.find(head), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/projects/p1/features/nope").status, 404u);
  // The feature ask is served: its refusals come before any model runs.
  auto blank = s.call("POST", "/api/projects/p1/features/" + users + "/ask", R"({"q":" "})");
  EXPECT_EQ(blank.status, 400u) << blank.body;
  EXPECT_EQ(rez::kivd_fixture::str(blank.json(), "error"), "the question is empty — nothing to ask");
  auto gone = s.call("POST", "/api/projects/p1/features/nope/ask", R"({"q":"why?"})");
  EXPECT_EQ(gone.status, 404u) << gone.body;
  EXPECT_EQ(rez::kivd_fixture::str(gone.json(), "error"), "no such feature: nope");
  auto overview = s.call("GET", "/api/projects/p1/overview?scope=bad");
  EXPECT_EQ(overview.status, 400u);
  EXPECT_EQ(rez::kivd_fixture::str(overview.json(), "error"), "scope 'bad' must be one of: self, tree, all");
}


// Layout folders and generated route trees: the layout is a section, and
// the page under it names it as its parent.
TEST(FeaturesKivd, LayoutSectionsHoldTheirPages) {
  Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  testing::TempDir tmp;
  const std::filesystem::path next = tmp.path() / "next";
  testing::write_file(next / "package.json", R"({"dependencies":{"next":"14.0.0"}})");
  testing::write_file(next / "app/page.tsx", "export default function Home() {}\n");
  testing::write_file(next / "app/dashboard/layout.tsx", "export default function Shell() {}\n");
  testing::write_file(next / "app/dashboard/settings/page.tsx", "export default function Settings() {}\n");
  const std::filesystem::path tan = tmp.path() / "tan";
  testing::write_file(tan / "package.json", R"({"dependencies":{"@tanstack/react-router":"1.0.0"}})");
  testing::write_file(tan / "src/routes/__root.tsx", "export const Route = 1;\n");
  testing::write_file(tan / "src/routes/_layout.tsx", "export const Route = 1;\n");
  testing::write_file(tan / "src/routes/_layout/settings.tsx", "export const Route = 1;\n");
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
               {tan, "p2", "route-layout:/_layout", "route:/settings"}};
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
    const rez::json::Value* layout = nullptr;
    const rez::json::Value* page = nullptr;
    for (const auto& n : rez::kivd_fixture::member(t, "nodes").as_array()) {
      if (rez::kivd_fixture::str(n, "key") == c.layout) layout = &n;
      if (rez::kivd_fixture::str(n, "key") == c.page) page = &n;
    }
    ASSERT_TRUE(layout && page) << tree.body;
    EXPECT_EQ(rez::kivd_fixture::str(*layout, "kind"), "section");
    EXPECT_EQ(rez::kivd_fixture::str(*page, "parent"), rez::kivd_fixture::str(*layout, "id")) << tree.body;
  }
}

}  // namespace
