// A project's working root and its resolved targets, over real folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "repo/targets_file/file.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::resolve {
namespace {

using project::Meta;
using project::targets::App;

// Sets only id, folder and label; the other fields keep App's defaults, so a test that needs more,
// such as a kind, sets it on the result.
App app(std::string id, std::string folder, std::string label = "") {
  App a;
  a.id = std::move(id);
  a.folder = std::move(folder);
  a.label = std::move(label);
  return a;
}

// Flattens each application to id@folder/from, so one comparison covers the order, the cleaned
// folder and the origin: web in apps/web from the file reads web@apps/web/file.
std::vector<std::string> ids_targets(const ResolvedTargets& t) {
  std::vector<std::string> out;
  for (const auto& a : t.apps) out.push_back(a.app.id + "@" + a.app.folder + "/" + a.from);
  return out;
}

// Runs of separators shrink to one '-' and none is left at either end, so --a__b-- gives a-b. In
// the last case only the t is ASCII; the bytes of the accented letters count as separators.
TEST(ResolveFolders, AppIdsFromFolders) {
  const struct {
    const char* folder;
    const char* id;
  } cases[] = {
      {"Web App/", "web-app"},  {"./", "app"},   {".", "app"},        {"apps/menu", "menu"},
      {"--a__b--", "a-b"},      {"", "app"},     {"\xC3\x89t\xC3\xA9", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_id_for_folder(c.folder), c.id) << c.folder;
  // Sixty letters are lowered and cut to the limit of 40.
  EXPECT_EQ(app_id_for_folder(std::string(60, 'Q')), std::string(40, 'q'));
  EXPECT_EQ(join_unless_dot("/r", "."), fs::path("/r"));
  EXPECT_EQ(join_unless_dot("/r", "a/b"), fs::path("/r/a/b"));
}

TEST(ResolveFolders, PlainFolderAndCodeFolder) {
  testing::TempDir d;
  fs::create_directories(d / "repo/.git");
  fs::create_directories(d / "plain");
  Meta m;
  m.id = "p";
  m.repo = (d / "repo").string();
  m.working_dir = (d / "plain").string();
  EXPECT_FALSE(plain_project_folder(m)) << "a project with a repository is no plain-folder project";
  EXPECT_EQ(project_code_folder(m), d / "repo");
  // With the repository gone, the same working folder now counts. The expected path is made
  // canonical too, since the temporary folder may itself lie behind a link.
  m.repo.reset();
  EXPECT_EQ(plain_project_folder(m), fs::canonical(d / "plain"));
  m.working_dir.reset();
  m.repo = (d / "plain").string();
  EXPECT_EQ(plain_project_folder(m), fs::canonical(d / "plain")) << "an absolute plain repo folder";
  EXPECT_EQ(project_code_folder(m), fs::canonical(d / "plain"));
  // Blank repository text counts as none, and the working folder was cleared above, so no folder
  // is left to return.
  m.repo = "   ";
  EXPECT_FALSE(project_code_folder(m));
  testing::write_file(d / "wt/.git", "gitdir: elsewhere");
  EXPECT_TRUE(is_git_checkout(d / "wt")) << "a linked worktree's .git file";
}

TEST(ResolveRoot, WhereTheWorkHappens) {
  testing::TempDir d;
  fs::create_directories(d / "repo/.git");
  fs::create_directories(d / "plain");
  Meta m;
  m.id = "p";
  m.repo = (d / "repo").string();
  auto r = target_working_dir(m, WorktreeChoice::none());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, "repository");
  EXPECT_EQ(target_working_dir(m, WorktreeChoice::named("  ")).value().from, "repository") << "blank is no choice";
  // The repository is still set and present, so this shows that a missing selected worktree is an
  // error and not a reason to fall back.
  auto wt = target_working_dir(m, WorktreeChoice::selected((d / "gone").string()));
  ASSERT_FALSE(wt);
  EXPECT_TRUE(wt.error().message.starts_with("the selected worktree '" + (d / "gone").string() + "' is no longer there: "))
      << wt.error().message;
  m.repo.reset();
  m.working_dir = (d / "deleted").string();
  auto gone = target_working_dir(m, WorktreeChoice::none());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("workingDir '" + (d / "deleted").string() + "' is no longer there: "));
  m.working_dir = (d / "plain").string();
  EXPECT_EQ(target_working_dir(m, WorktreeChoice::none()).value().from, "workingDir");
  m.working_dir.reset();
  EXPECT_EQ(target_working_dir(m, WorktreeChoice::none()).error().message,
            "This project has no repository path yet. Set one in the Git tab so the app knows where its code lives.");
  // This id gets a root of its own even with neither repository nor working folder, the very state
  // that failed just above.
  m.id = "__global__";
  EXPECT_EQ(target_working_dir(m, WorktreeChoice::none()).value().from, "home");
}

TEST(ResolveTargets, ImplicitOnlyChosenAndAmbiguous) {
  testing::TempDir d;
  Meta m;
  m.id = "p";
  m.title = "Shop";
  const Root root{d.path(), "repository"};
  auto t = resolve_targets(m, root);
  EXPECT_EQ(ids_targets(t), std::vector<std::string>{"app@./implicit"});
  EXPECT_EQ(t.apps[0].app.label, "Shop");
  EXPECT_EQ(t.current, "app");
  EXPECT_EQ(t.current_from, "only");
  EXPECT_FALSE(t.file.exists);

  project::targets::TargetsFile f;
  f.apps = {app("web", "./apps/web/", "Web"), app("api", "apps/api")};
  ASSERT_TRUE(targets::save(d.path(), {1, {app("web", "apps/web", "Web"), app("api", "apps/api")}}));
  project::targets::Local local;
  // The empty folder and the blank label of api leave the file's values standing, while its kind
  // is taken over; cli is unknown to the file and is added after the file's applications.
  local.apps = {app("api", "", " "), app("cli", "tools/cli")};
  local.apps[0].kind = "worker";
  m.targets = local;
  t = resolve_targets(m, root);
  EXPECT_EQ(ids_targets(t), (std::vector<std::string>{"web@apps/web/file", "api@apps/api/file+project", "cli@tools/cli/project"}));
  EXPECT_EQ(t.apps[1].app.kind, "worker");
  EXPECT_EQ(t.apps[1].app.label, "") << "a blank label of the override keeps the file's";
  EXPECT_EQ(t.apps[0].dir, d / "apps/web");
  EXPECT_EQ(t.current_from, "none");
  EXPECT_EQ(*t.current_problem,
            "this project has 3 applications and none is chosen: web, api, cli — choose one with rez_target_set "
            "(current) or PATCH …/targets {\"current\": <id>}");
  // A stale choice is not dropped silently: the problem names it.
  m.targets->current = "gone";
  t = resolve_targets(m, root);
  EXPECT_NE(t.current_problem->find(" (the one chosen before, 'gone', is not defined any more): "), std::string::npos);
  m.targets->current = "cli";
  t = resolve_targets(m, root);
  EXPECT_EQ(t.current, "cli");
  EXPECT_EQ(t.current_from, "chosen");
  EXPECT_EQ(t.folder, "tools/cli");
  EXPECT_EQ(t.dir, d / "tools/cli");
}

TEST(ResolveTargets, ScopeApplications) {
  testing::TempDir d;
  Meta m;
  m.id = "p";
  m.title = "Sub";
  // The project's own web sits at the root and already holds that id, so the application made for
  // the scope's first folder becomes web-scope. It is current even though the root covers the
  // folder as well.
  m.scope = {"web", "api"};
  m.targets = project::targets::Local{};
  m.targets->apps = {app("web", ".")};
  auto t = resolve_targets(m, {d.path(), "repository"});
  EXPECT_EQ(ids_targets(t), (std::vector<std::string>{"web@./project", "web-scope@web/scope"}));
  EXPECT_EQ(t.apps[0].app.label, "Sub") << "an unnamed root application takes the title";
  EXPECT_EQ(t.current, "web-scope");
  EXPECT_EQ(t.current_from, "scope");
  EXPECT_EQ(*t.current_problem, "this sub-project owns 2 folders; its application is the first, web — the others "
                                "(api) are not an application of their own yet");

  m.scope = {"packages/ui"};
  // All three folders cover packages/ui: its parent, itself and the root. Being listed second, ui
  // cannot win by standing first or last.
  m.targets->apps = {app("pk", "packages"), app("ui", "packages/ui"), app("root", ".")};
  t = resolve_targets(m, {d.path(), "repository"});
  EXPECT_EQ(t.current, "ui") << "the exact folder wins";
  m.targets->current = "root";
  EXPECT_EQ(resolve_targets(m, {d.path(), "repository"}).current, "root") << "a choice beats the scope";
  // Without targets of its own, the project gets one application from the scope, its id taken from
  // the last part of the folder, and no implicit one.
  m.targets.reset();
  t = resolve_targets(m, {d.path(), "repository"});
  EXPECT_EQ(ids_targets(t), std::vector<std::string>{"ui@packages/ui/scope"});
}

}  // namespace
}  // namespace rez::resolve
