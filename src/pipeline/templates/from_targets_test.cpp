// The pipeline document built from a project's applications, on a real
// checkout: the main application's lines in its folder, the others' jobs,
// the warning when none is chosen, and the build line's folder forms.
#include "pipeline/templates/from_targets.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::pipeline_templates {
namespace {

using namespace rez::pipeline;
namespace fs = std::filesystem;

// A row reads as the application's folder, the folder the target works in, and the line expected
// for the command "make".
TEST(BuildLine, FolderFormsByTable) {
  struct Case {
    std::string app, work, want;
  };
  // Equal folders give the bare command, and a folder below the application's is entered by its
  // relative path. "webapp" begins with the letters of "web" but isn't inside it, so a plain
  // prefix comparison would fail this row: the path has to start from $GITHUB_WORKSPACE instead.
  // For an application at "." every other folder counts as below it. The parentheses run the cd in
  // a subshell, so later lines of the same script stay in the application's folder.
  const Case cases[] = {
      {"web", "web", "make"},
      {"web", "web/site", "(cd \"site\" && make)"},
      {"web", "webapp", "(cd \"$GITHUB_WORKSPACE/webapp\" && make)"},
      {".", "packages/app", "(cd \"packages/app\" && make)"},
      {".", ".", "make"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_in_folder(c.app, c.work, "make"), c.want) << c.app << " " << c.work;
  EXPECT_EQ(join_dir(".", "dist/**"), "dist/**");
  EXPECT_EQ(join_dir("apps/web", "dist/**"), "apps/web/dist/**");
}

// Builds a resolved application by hand, without reading a targets file. For "." the directory is
// the root itself, since root / "." would be a different path value for the same place.
resolve::ResolvedApp app(const fs::path& root, std::string id, std::string folder) {
  resolve::ResolvedApp a;
  a.app.id = std::move(id);
  a.app.folder = folder;
  a.from = "file";
  a.dir = folder == "." ? root : root / folder;
  return a;
}

TEST(FromTargets, MainApplicationFirstAndTheOthersJobs) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  // The lock file is at the root only, while the package.json files are in the application
  // folders. The pnpm lines expected for apps/api below therefore depend on the package manager
  // being found above the application's own folder.
  testing::write_file(root / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
  testing::write_file(root / "apps/web/package.json",
                      R"({"name":"@acme/web","version":"2.0.0","scripts":{"build":"vite build","lint":"eslint ."}})");
  // The two applications declare different scripts, so a line taken from the wrong one shows up in
  // the expectations: only web has lint and build, only api has test.
  testing::write_file(root / "apps/api/package.json", R"({"name":"api","version":"1.0.0","scripts":{"test":"vitest"}})");
  resolve::ResolvedTargets t;
  t.root = root;
  EXPECT_FALSE(from_targets(t, std::nullopt, std::nullopt));
  t.apps = {app(root, "web", "apps/web"), app(root, "api", "apps/api")};

  auto unchosen = from_targets(t, std::nullopt, std::nullopt);
  ASSERT_TRUE(unchosen);
  EXPECT_EQ(unchosen->warning,
            "this project has 2 applications and none is chosen: choose the one whose release and hosting this pipeline "
            "carries");
  EXPECT_EQ(unchosen->app_names, (std::vector<std::string>{"web", "api"}));

  // Choosing by id moves api to the front although it's second in t.apps, and it clears the
  // warning.
  t.current = "api";
  auto chosen = from_targets(t, Kind::worker_web, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->warning);
  EXPECT_EQ(chosen->app_names, (std::vector<std::string>{"api", "web"}));
  const PipelineSpec& s = chosen->spec;
  EXPECT_EQ(s.app, "api");
  EXPECT_EQ(s.stages.checks.working_directory, "apps/api");
  // The api package declares no typecheck or lint script, so the install lines are followed by the
  // test line alone.
  EXPECT_EQ(s.stages.checks.run,
            (std::vector<std::string>{"corepack enable", "pnpm install --frozen-lockfile", "pnpm run test"}));
  // A web build with no build command: the stage is off, its lines the install.
  EXPECT_FALSE(s.stages.build.enabled);
  EXPECT_EQ(s.stages.build.artifacts, (std::vector<std::string>{"apps/api/dist/**"}));
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.apps[0].id, "web");
  EXPECT_EQ(s.apps[0].folder, "apps/web");
  EXPECT_EQ(s.apps[0].checks.back(), "pnpm run lint");
  EXPECT_EQ(s.apps[0].build.back(), "pnpm run build");
  EXPECT_TRUE(s.apps[0].tests.empty());

  // The refresh keeps the person's switches and runners.
  PipelineSpec mine = s;
  // The two copies differ in each field checked below, so the merged value shows which side it
  // came from: enabled and runs_on from the existing document, run from the generated one.
  mine.stages.build.enabled = false;
  mine.stages.checks.runs_on = "host";
  mine.stages.checks.run = {"old"};
  PipelineSpec fresh = s;
  fresh.stages.build.enabled = true;
  fresh.stages.checks.run = {"new"};
  const PipelineSpec merged = merge_generated(mine, fresh);
  EXPECT_FALSE(merged.stages.build.enabled);
  EXPECT_EQ(merged.stages.checks.runs_on, "host");
  EXPECT_EQ(merged.stages.checks.run, (std::vector<std::string>{"new"}));
}

TEST(FromTargets, OneApplicationAtTheRootHasNoFolder) {
  testing::TempDir dir;
  testing::write_file(dir / "package.json", R"({"name":"shop","version":"1.0.0","scripts":{"build":"tsc"}})");
  resolve::ResolvedTargets t;
  t.root = dir.path();
  t.apps = {app(dir.path(), "shop", ".")};
  // With no kind passed, the detected one decides. The "*.tgz" pattern expected below is the one a
  // library's starting document has, and at the root it gets no folder in front.
  auto built = from_targets(t, std::nullopt, std::nullopt);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->warning);
  EXPECT_FALSE(built->spec.stages.checks.working_directory);
  EXPECT_EQ(built->spec.stages.build.artifacts, (std::vector<std::string>{"*.tgz"}));
  EXPECT_TRUE(built->spec.apps.empty());
}

// A step nothing is chosen for takes the one candidate the folder offers;
// with several the person chooses, and a note says so.
TEST(FromTargets, AStepNothingIsChosenForTakesTheOneCandidate) {
  testing::TempDir dir;
  testing::write_file(dir / "package-lock.json", "{}");
  testing::write_file(dir / "package.json",
                      R"({"name":"shop","version":"1.0.0","scripts":{"build":"tsc","lint":"eslint ."}})");
  // Lint is now offered twice, by the package script and by this Makefile rule, while build has a
  // single candidate.
  testing::write_file(dir / "Makefile", "lint:\n\teslint .\n");
  resolve::ResolvedTargets t;
  t.root = dir.path();
  t.apps = {app(dir.path(), "shop", ".")};
  auto built = from_targets(t, Kind::worker_web, std::nullopt);
  ASSERT_TRUE(built);
  // Comparing the whole list also shows what stays silent: build, settled by its one candidate,
  // and typecheck and test, which have none, leave no note.
  EXPECT_EQ(built->notes, (std::vector<std::string>{"shop: lint has 2 candidates and none is chosen, so it is not in the "
                                                    "pipeline — choose one in Project settings ▸ Targets"}));
  for (const auto& line : built->spec.stages.checks.run) EXPECT_EQ(line.find("lint"), std::string::npos) << line;
  // Stops the test on an empty list, because back() on an empty vector is undefined.
  ASSERT_FALSE(built->spec.stages.build.run.empty());
  EXPECT_NE(built->spec.stages.build.run.back().find("build"), std::string::npos) << built->spec.stages.build.run.back();
  EXPECT_TRUE(built->spec.stages.build.enabled);
}

}  // namespace
}  // namespace rez::pipeline_templates
