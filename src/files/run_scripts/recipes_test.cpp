// Discovery's manifests besides package.json, over real folders: which
// entries each yields in which order, the containment of authored folders,
// and the preview each dev or start script gets.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/recipes.hpp"

namespace rez::run_scripts {
namespace {

namespace fs = std::filesystem;

// The whole discovery under the long limit, cut down to ids in list order, so a comparison fails
// on a wrong order as much as on a missing or extra entry.
std::vector<std::string> ids_in(const fs::path& repo) {
  std::vector<std::string> out;
  for (const auto& s : discover_noted(repo, kLongListLimit).scripts) out.push_back(s.id);
  return out;
}

// An id reads manifest kind, folder relative to the repository, then entry:
// `cargo:crates/a:run:serve` is the bin `serve` of the crate in crates/a, and `.` is the
// repository itself.
TEST(RunRecipes, EachManifestGivesItsEntriesInPhaseOrder) {
  using Ids = std::vector<std::string>;
  // The inputs mix what counts with what must not. The bin `-x` gives no run entry. Of the
  // Makefile only `all` and `lint` count: assignments, `.PHONY`, the pattern rule, the double
  // target `a b` and `-skip` give nothing. Deep.csproj, four folders down, is beyond the .NET
  // walk, and only the project naming the test SDK gets a test entry. The solution's build follows
  // the projects although app.sln lies at the top.
  const struct {
    const char* what;
    // Path and text of each file; an empty text still makes the file, and for app.sln and
    // supabase/config.toml being there is enough.
    std::vector<std::pair<std::string, std::string>> files;
    Ids want;
  } cases[] = {
      {"a Cargo workspace with a bin",
       {{"Cargo.toml", "[workspace]\nmembers = [\"crates/*\", 'tools']\n"},
        {"crates/a/Cargo.toml", "[package]\nname=\"a\"\n[[bin]]\nname = \"serve\"\n[[bin]]\nname=\"-x\"\n"},
        {"tools/Cargo.toml", "[package]\n"}},
       {"cargo:.:run", "cargo:.:build", "cargo:.:test", "cargo:.:clippy", "cargo:crates/a:run", "cargo:crates/a:build",
        "cargo:crates/a:test", "cargo:crates/a:clippy", "cargo:crates/a:run:serve", "cargo:tools:run", "cargo:tools:build",
        "cargo:tools:test", "cargo:tools:clippy"}},
      {"a Makefile's plain targets only",
       {{"Makefile", "CC := gcc\nall: build\n\techo x\n# lint:\n.PHONY: all\n%.o: %.c\na b: c\nlint:\n-skip:\nX=1\n"}},
       {"make:.:all", "make:.:lint"}},
      {"compose, Go and Supabase",
       {{"compose.yaml", "services: {}\n"}, {"go.mod", "module x\n"}, {"supabase/config.toml", ""}},
       {"compose:.:up", "compose:.:down", "go:.:run", "go:.:build", "go:.:test", "supabase:.:start", "supabase:.:stop",
        "supabase:.:status", "supabase:.:db-reset", "supabase:.:db-lint", "supabase:.:test-db",
        "supabase:.:functions-serve", "supabase:.:migration-list"}},
      {".NET projects three levels down and the solution",
       {{"app.sln", ""}, {"src/Api/Api.csproj", "<Project/>"},
        {"tests/Api.Tests/Api.Tests.csproj", "<PackageReference Include=\"Microsoft.NET.Test.Sdk\"/>"},
        {"a/b/c/d/Deep.csproj", ""}},
       {"dotnet:src/Api:run", "dotnet:tests/Api.Tests:run", "dotnet:tests/Api.Tests:test", "dotnet:.:build"}},
      {"Python with poetry and uv",
       {{"pyproject.toml", "[tool.poetry.scripts]\nserve = \"app:main\"\n[project.scripts]\n'cli' = \"x\"\n[tool.pytest]\n"},
        {"uv.lock", ""}},
       {"pyproject:.:test", "pyproject:.:serve", "pyproject:.:cli"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no manifest of one case shows up in the next.
    testing::TempDir d;
    for (const auto& [path, text] : c.files) testing::write_file(d / path, text);
    EXPECT_EQ(ids_in(d.path()), c.want) << c.what;
  }
}

TEST(RunRecipes, FlutterEntriesAndTheirMachineFit) {
  testing::TempDir d;
  testing::write_file(d / "pubspec.yaml", "name: x\n");
  const auto found = discover_noted(d.path(), kLongListLimit);
  // Asserted, not expected: front() and back() below need a list that is not empty.
  ASSERT_EQ(found.scripts.size(), 12u);
  EXPECT_EQ(found.scripts.back().id, "flutter:.:run-web");
  // Only the web entry serves a page at a known port, so the last entry has a guessed address
  // while the first, a plain run, has none.
  EXPECT_EQ(found.scripts.back().preview, (ScriptPreview{"http://localhost:5173/", "guessed"}));
  EXPECT_EQ(found.scripts.front().preview, std::nullopt) << "flutter run gets no preview";
  for (const auto& s : found.scripts) {
    if (s.name == "build-apk") EXPECT_EQ(s.toolchains, std::vector<std::string>{"android-sdk"});
    if (s.name == "build-linux") EXPECT_EQ(s.unavailable, std::nullopt) << "this machine is linux";
  }
}

// One expectation for each step of the choice; the same project address is passed wherever a step
// must win over it or give way to it.
TEST(RunRecipes, PreviewsInTheirOrder) {
  // argv is the same `npm run dev` throughout and names neither tool nor port, so a port such as
  // 4000 can only come from the summary.
  auto script = [](std::string kind, std::string summary) {
    RunScript s;
    s.kind = std::move(kind);
    s.summary = std::move(summary);
    s.argv = {"npm", "run", "dev"};
    return s;
  };
  const std::optional<std::string> project = "https://app.example";
  // The command's own port wins over the project's address; without a port the project's address
  // comes back as it stands, with no slash added.
  EXPECT_EQ(resolve_preview(script("dev", "vite --port 4000"), project), (ScriptPreview{"http://localhost:4000/", "guessed"}));
  EXPECT_EQ(resolve_preview(script("dev", "vite"), project), (ScriptPreview{"https://app.example", "project"}));
  EXPECT_EQ(resolve_preview(script("dev", "vite"), std::nullopt), (ScriptPreview{"http://localhost:5173/", "guessed"}));
  // A build script gets no preview, even with a port in its command and a project address at hand.
  EXPECT_EQ(resolve_preview(script("build", "vite --port 4000"), project), std::nullopt);
  // `node server.js` names no port and no tool with a known default, so nothing is guessed.
  EXPECT_EQ(resolve_preview(script("start", "node server.js"), std::nullopt), std::nullopt);
  RunScript authored = script("build", "");
  authored.entry = CustomEntry{};
  authored.entry->preview = AuthoredPreview{std::nullopt, 8080, "/admin"};
  EXPECT_EQ(resolve_preview(authored, project), (ScriptPreview{"http://localhost:8080/admin", "authored"}));
}

// An authored folder that leads out of the repository is left out and
// named in the run file's state, with its entry.
TEST(RunRecipes, ContainmentNamesWhatItLeftOut) {
  testing::TempDir d;
  // The repository sits one level down, so `outside` can be a true neighbour of it and still go
  // away with the temporary folder.
  const fs::path repo = d / "repo";
  fs::create_directories(repo);
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", repo / "out");
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"a","argv":["x"]},{"id":"b","cwd":"out","argv":["x"]},{"id":"a","argv":["y"]}]})");
  // Of the three entries the first `a` stays, `b` leads through the link `out` to the neighbour
  // folder, and the second `a` repeats an id.
  const auto found = discover_noted(repo, kListLimit);
  ASSERT_EQ(found.scripts.size(), 1u);
  EXPECT_EQ(found.scripts[0].id, "custom:.:a");
  // The run file's state drops the same entries as the script list, so the two agree.
  ASSERT_EQ(found.custom.entries.size(), 1u);
  // A duplicate is named by its position counted from 0, so `entry 2` is the third one; the escape
  // is named by its full id, and `; ` joins the two notes.
  EXPECT_EQ(found.custom.error, "entry 2: duplicate id 'a'; skipped (path escapes the repository): custom:out:b");
}

// The .NET walk goes into plain folders only: not through a link to one
// (the same projects would be listed twice), nor into skipped folders.
TEST(RunRecipes, TheDotnetWalkTakesNoLinkedOrSkippedFolder) {
  testing::TempDir d;
  testing::write_file(d / "src/Api/Api.csproj", "<Project/>");
  testing::write_file(d / "node_modules/Dep/Dep.csproj", "<Project/>");
  // Were the link followed, `dotnet:linked/Api:run` would be listed beside the real project.
  fs::create_directory_symlink(d / "src", d / "linked");
  EXPECT_EQ(ids_in(d.path()), std::vector<std::string>{"dotnet:src/Api:run"});
}

// The phases read one listing per folder: a link to a folder inside the
// repository counts as a package folder and a crate where the walks follow
// links, the .NET walk still never goes through it, and a file swapped for a
// link to a manifest counts as that manifest.
TEST(RunRecipes, SharedListingsFollowLinksOnlyWhereTheWalksDid) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  testing::write_file(repo / "package.json", R"({"workspaces":["packages/*"]})");
  testing::write_file(repo / "libs/package.json", R"({"scripts":{"dev":"vite"}})");
  testing::write_file(repo / "libs/Cargo.toml", "[package]\nname = \"libs\"\n");
  testing::write_file(repo / "libs/Libs.csproj", "<Project/>");
  fs::create_directories(repo / "packages");
  // A relative link target counts from the link's own folder, so `../libs` in packages leads to
  // repo/libs.
  fs::create_directory_symlink("../libs", repo / "packages/alias");
  testing::write_file(d / "go.mod.real", "module x\n");
  // The manifest behind this link lies outside the repository and still counts, as `go:.:run`
  // below shows.
  fs::create_symlink(d / "go.mod.real", repo / "go.mod");
  std::vector<std::string> ids;
  // One entry for each manifest and folder is enough here, so the build, test and clippy entries
  // are dropped.
  for (const auto& id : ids_in(repo))
    if (id.ends_with(":dev") || id.ends_with(":run")) ids.push_back(id);
  // libs comes up twice for package.json and for Cargo, by its own path and as packages/alias, but
  // once for .NET.
  EXPECT_EQ(ids, (std::vector<std::string>{"package.json:libs:dev", "package.json:packages/alias:dev", "cargo:libs:run",
                                           "cargo:packages/alias:run", "dotnet:libs:run", "go:.:run"}));
}

// Scripts left out before kept ones leave the rest in their order, the
// discovered ones first.
TEST(RunRecipes, WhatStaysKeepsItsOrderAroundWhatIsLeftOut) {
  testing::TempDir d;
  const fs::path repo = d / "repo";
  fs::create_directories(d / "outside");
  testing::write_file(repo / "package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
  fs::create_directory_symlink(d / "outside", repo / "out");
  // Left out and kept entries alternate (b, a, c, d), so a removal that shifted or skipped a
  // neighbour would show.
  testing::write_file(repo / ".rez/run.json",
                      R"({"scripts":[{"id":"b","cwd":"out","argv":["x"]},{"id":"a","argv":["x"]},)"
                      R"({"id":"c","cwd":"out","argv":["x"]},{"id":"d","argv":["x"]}]})");
  std::vector<std::string> ids;
  const auto found = discover_noted(repo, kListLimit);
  for (const auto& s : found.scripts) ids.push_back(s.id);
  // build comes before dev although package.json names dev first; the authored entries follow in
  // file order.
  EXPECT_EQ(ids, (std::vector<std::string>{"package.json:.:build", "package.json:.:dev", "custom:.:a", "custom:.:d"}));
  ASSERT_EQ(found.custom.entries.size(), 2u);
  EXPECT_EQ(found.custom.entries[1].id, "d");
  // Entries left out for the same reason share one note, their ids in file order.
  EXPECT_EQ(found.custom.error, "skipped (path escapes the repository): custom:out:b, custom:out:c");
}

}  // namespace
}  // namespace rez::run_scripts
