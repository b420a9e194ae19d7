/*
 * Exercises `detect`, which finds the files or commands that serve a verb such as "run" or "style"
 * in one folder of a checkout, and the recipe parsers for Make, just and Taskfile text. Discovered
 * scripts go in as plain values built by `script`, while task files and stylesheets are real files
 * in a temp folder. The expectations fix the order of the candidates, their reasons and their
 * confidence, since a caller sees all three. The start-command detector lives outside the
 * arguments of `detect`, so the test that sets it has to clear it again.
 */
#include "repo/project_commands/project_commands.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::project_commands {
namespace {

namespace fs = std::filesystem;
using project::targets::FileRef;
using project::targets::ScriptRef;
using project::targets::TypedRef;
using run_scripts::RunScript;

// Creates the parent folders first, so a test can name nested paths in any order. An empty text is
// enough where only the file's presence counts.
void write_under(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  rez::testing::write_file(file, text);
}

// The default kind "other" is for scripts that should be found by name alone, as it is none of the
// verbs asked for here.
RunScript script(std::string source, std::string path, std::string name, std::string kind = "other",
                 bool guarded = false) {
  RunScript s;
  // Joined before the three strings are moved from below; later it would read emptied strings.
  // "custom", "." and "dev" give "custom:.:dev", the form the ScriptRef expectations use.
  s.id = source + ":" + path + ":" + name;
  s.source = std::move(source);
  s.path = std::move(path);
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.display = "run " + s.name;
  s.guarded = guarded;
  return s;
}

// Keeps the list's order, so one comparison checks which candidates matched, for what reason and
// how they are sorted.
std::vector<std::string> whys(const std::vector<TargetCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.folder + " | " + c.why);
  return out;
}

TEST(ProjectCommands, StyleFilesOnlyInTheirOrder) {
  rez::testing::TempDir d;
  write_under(d.path() / "apps/web/src/index.css", "");
  write_under(d.path() / "apps/web/tailwind.config.js", "");
  fs::create_directories(d.path() / "apps/web/tokens.json");  // a folder is not a file
  // The app is given as "./apps/web/" yet the results say "apps/web/...", so the leading "./" and
  // the trailing slash must not leak into them. The script named "style" is bait: this verb yields
  // files only.
  const auto list = detect(d.path(), {script("package.json", "apps/web", "style")}, "./apps/web/", {}, "style");
  ASSERT_EQ(list.size(), 2u);
  // The config leads although src/index.css was written first and also sorts ahead of it, so the
  // order is one of preference.
  EXPECT_EQ(list[0].file, "apps/web/tailwind.config.js");
  EXPECT_EQ(list[0].why, "the Tailwind config");
  EXPECT_EQ(list[1].ref, CommandRef(FileRef{"apps/web/src/index.css", std::nullopt}));
  EXPECT_EQ(list[1].why, "a stylesheet of the app");
  EXPECT_FLOAT_EQ(list[1].confidence, 0.5f);
  // A plain file reference writes no recipe, and an unguarded candidate writes no "guarded" key.
  EXPECT_EQ(json::write(to_json(list[0])),
            R"({"ref":{"file":"apps/web/tailwind.config.js"},"file":"apps/web/tailwind.config.js","folder":"apps/web",)"
            R"("display":"apps/web/tailwind.config.js","why":"the Tailwind config","confidence":0.5})");
}

// Names first, the run file's entry hiding a discovered one of the same
// name and folder, kinds only when no name matches, nested apps left out.
TEST(ProjectCommands, RunScriptsByNameThenKind) {
  rez::testing::TempDir d;
  const fs::path r = d.path();
  // The root holds two scripts named dev, with the "custom" one second, so a result that simply
  // kept the first would fail below.
  std::vector<RunScript> scripts{script("package.json", ".", "dev", "dev"), script("custom", ".", "dev", "dev"),
                                 script("package.json", "apps/web", "dev", "dev"),
                                 script("cargo", "crates/core", "compile", "build", true),
                                 script("package.json", "packages/a", "tsc"), script("package.json", "packages/b", "check-types"),
                                 script("package.json", "packages/a", "lint"), script("package.json", "packages/b", "lint"),
                                 script("make", ".", "lint")};
  // Naming apps/web as an application of its own removes its dev script, and the custom entry
  // hides the root's package.json one, which leaves one of the three.
  auto run = detect(r, scripts, ".", {"apps/web"}, "run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].ref, CommandRef(ScriptRef{"custom:.:dev"}));
  EXPECT_EQ(run[0].file, ".rez/run.json");
  EXPECT_EQ(run[0].why, "named 'dev' in .rez/run.json");
  EXPECT_FLOAT_EQ(run[0].confidence, 0.9f);

  // No script here carries a name that counts for build, so the kind decides and 'compile' is
  // found. Its confidence is 0.6 against the 0.9 of a match by name, and the guarded flag has to
  // reach the JSON.
  auto build = detect(r, scripts, ".", {}, "build");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].why, "'compile' in crates/core/Cargo.toml is of kind build");
  EXPECT_FLOAT_EQ(build[0].confidence, 0.6f);
  EXPECT_TRUE(build[0].guarded);
  EXPECT_NE(json::write(to_json(build[0])).find(R"("guarded":true)"), std::string::npos);

  // Both scripts have the kind "other", so these two hits can only come from their names.
  EXPECT_EQ(whys(detect(r, scripts, ".", {}, "typecheck")),
            (std::vector<std::string>{"packages/a | named 'tsc' in packages/a/package.json",
                                      "packages/b | named 'check-types' in packages/b/package.json"}));
  // The Makefile's lint is last in the input and first in the result, which shows the sorting by
  // folder with "." in front.
  EXPECT_EQ(whys(detect(r, scripts, ".", {}, "lint")),
            (std::vector<std::string>{". | named 'lint' in Makefile", "packages/a | named 'lint' in packages/a/package.json",
                                      "packages/b | named 'lint' in packages/b/package.json"}));
  // packages/b is an application of its own inside the whole checkout.
  EXPECT_EQ(detect(r, scripts, ".", {"packages/b", "."}, "lint").size(), 2u);
  // A verb that nothing matches, and a root that does not exist, both give an empty list and not
  // an error.
  EXPECT_TRUE(detect(r, scripts, ".", {}, "deploy").empty());
  EXPECT_TRUE(detect(r / "missing", {}, "nowhere", {}, "run").empty());
}

TEST(ProjectCommands, MakeAndJustRecipeLines) {
  // `dev build: deps` yields its first name only and `@@lint:` loses its @ signs. The URL line
  // holds a colon but is an assignment, and the closing `dev:` with its carriage return adds no
  // second entry.
  EXPECT_EQ(make_recipes("VAR := 1\nPLAIN = x\nURL = http://a\n.PHONY: dev\n\tbuild:\nexport X: y\n"
                         "dev build: deps\n@@lint:\n# test:\nset shell := [\"bash\"]\nweird$: x\ndev:\r\n"),
            (std::vector<std::string>{"dev", "lint"}));
}

TEST(ProjectCommands, TaskfileRecipesOnlyUnderTasks) {
  // The `dev` under vars does not count, nor do the deeper `cmds` and `deps`. Quotes and a space
  // before the colon are stripped from names. Neither the tab-indented `other` nor the `ignored`
  // after it is listed.
  EXPECT_EQ(taskfile_recipes("version: '3'\nvars:\n  dev: x\ntasks:\n  dev:\n    cmds: [a]\n    deps:\n"
                             "  \"build\":\n  'lint' :\n  # test:\n\tother:\n  ignored:\n"),
            (std::vector<std::string>{"dev", "build", "lint"}));
}

TEST(ProjectCommands, TaskFilesInTheFolderAndItsChildren) {
  rez::testing::TempDir d;
  const fs::path r = d.path();
  write_under(r / "Makefile", "dev:\n");  // the root's Makefile is discovery's
  write_under(r / "justfile", "dev:\n\techo root\n");
  write_under(r / "apps/web/justfile", "@dev:\n\tvite\n");
  write_under(r / "apps/web/Makefile", "dev:\n");
  write_under(r / "apps/web/Taskfile.yml", "tasks:\n  dev:\n");
  // This file and the next four are decoys: a dependency folder, a hidden folder, a folder two
  // levels down, a child that one call names as its own application, and a folder below that
  // child.
  write_under(r / "apps/web/node_modules/justfile", "dev:\n");
  write_under(r / "apps/web/.github/justfile", "dev:\n");
  write_under(r / "apps/web/src/deep/justfile", "dev:\n");
  write_under(r / "apps/web/ui/justfile", "dev:\n");
  write_under(r / "apps/web/ui/bad/justfile", "dev:\n");
  write_under(r / "apps/mob/justfile", "dev:\n");
  std::vector<RunScript> scripts{script("package.json", "apps/web", "dev", "dev")};

  // Four remain: the script, then the just, Taskfile and Make recipes of apps/web itself. The ui
  // folder drops out because it is passed as a nested application.
  auto web = detect(r, scripts, "apps/web", {"apps/web/ui"}, "run");
  ASSERT_EQ(web.size(), 4u);
  EXPECT_EQ(web[0].ref, CommandRef(ScriptRef{"package.json:apps/web:dev"}));
  // A script named dev does not hide a recipe named dev in the same folder; both are offered, the
  // script first.
  EXPECT_EQ(web[1].ref, CommandRef(FileRef{"apps/web/justfile", std::string("dev")}));
  EXPECT_EQ(web[1].display, "just dev");
  EXPECT_EQ(web[1].why, "recipe 'dev' in apps/web/justfile");
  EXPECT_FLOAT_EQ(web[1].confidence, 0.8f);
  EXPECT_EQ(web[2].display, "task dev");
  EXPECT_EQ(web[3].display, "make dev");
  EXPECT_EQ(web[3].file, "apps/web/Makefile");

  // With no scripts and no nested applications passed in, whatever comes back was read from task
  // files.
  auto files = [&](std::string_view app) {
    std::vector<std::string> out;
    for (const auto& c : detect(r, {}, app, {}, "run")) out.push_back(c.file);
    return out;
  };
  // One level down only, sorted by folder.
  EXPECT_EQ(files("."), (std::vector<std::string>{"justfile"}));
  // Seen from apps, the ui justfile is two levels down and so is absent, although no nested
  // application is named this time.
  EXPECT_EQ(files("apps"), (std::vector<std::string>{"apps/mob/justfile", "apps/web/justfile", "apps/web/Taskfile.yml",
                                                     "apps/web/Makefile"}));
  EXPECT_TRUE(detect(r, {}, ".", {}, "test").empty());
}

TEST(ProjectCommands, FlutterRunFallsBackOnThePreviewsStartLine) {
  rez::testing::TempDir d;
  write_under(d.path() / "app/pubspec.yaml", "name: app\n");
  EXPECT_TRUE(detect(d.path(), {}, "app", {}, "run").empty());  // no detector, no guess
  // The detector answers with separate arguments, which `detect` joins with spaces into one typed
  // command tied to the folder; nullopt means the folder is not recognised.
  set_start_command([](const fs::path& folder) -> std::optional<std::vector<std::string>> {
    if (!fs::exists(folder / "pubspec.yaml")) return std::nullopt;
    return std::vector<std::string>{"flutter", "run", "-d", "web-server", "--web-port=5173"};
  });
  auto run = detect(d.path(), {}, "app", {}, "run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].ref, CommandRef(TypedRef{"flutter run -d web-server --web-port=5173", std::string("app")}));
  EXPECT_EQ(run[0].file, "app/pubspec.yaml");
  EXPECT_EQ(run[0].why, "the preview's detector for a Flutter app");
  EXPECT_FLOAT_EQ(run[0].confidence, 0.7f);
  EXPECT_TRUE(detect(d.path(), {}, "app", {}, "build").empty());
  // With a dev script present the count stays at one, so the detector is a fallback and not an
  // extra candidate.
  EXPECT_EQ(detect(d.path(), {script("package.json", "app", "dev", "dev")}, "app", {}, "run").size(), 1u);
  // Left in place, the detector would go on answering for later tests whose folder holds a
  // pubspec.yaml.
  set_start_command(nullptr);
}

}  // namespace
}  // namespace rez::project_commands
