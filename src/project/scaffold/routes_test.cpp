// The scaffolder routes through the real control plane, with fake npm and go
// first on PATH (never run: only found) and real git repositories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/changelog/changelog.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;

// Makes the test, not the machine, decide what counts as installed: PATH becomes one temporary
// folder with the named fakes plus git and sh. The environment belongs to the whole process, so
// the destructor undoes the changes. The tests declare it before the InProcess, which is therefore
// destroyed first, while these settings still hold.
struct Fakes {
  testing::TempDir d;
  std::string old;
  explicit Fakes(std::initializer_list<const char*> programs) {
    // A std::string must not be built from a null pointer, so an unset PATH is saved as an empty
    // string.
    old = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(d / "bin");
    for (const char* p : programs) {
      // A fake that was run by mistake would exit with 1 and name itself on stderr, rather than
      // pass unnoticed.
      testing::write_file(d / "bin" / p, "#!/bin/sh\necho \"fake $0 was run\" >&2\nexit 1\n");
      // A plain file would not be found as a program; it needs its execute bit.
      fs::permissions(d / "bin" / p, fs::perms::owner_all);
    }
    // The tests still need the real git and sh, which the new PATH would hide. The folders are
    // tried in order and the second is skipped once a link exists, because create_symlink throws
    // on an existing name.
    for (const char* tool : {"git", "sh"})
      for (const char* dir : {"/usr/bin", "/bin"})
        if (fs::exists(fs::path(dir) / tool) && !fs::exists(d / "bin" / tool)) fs::create_symlink(fs::path(dir) / tool, d / "bin" / tool);
    rez::env::set_process("PATH", (d / "bin").c_str());
    // The file none.json is not created, so load_catalogue stops after the bundled entries and a
    // catalogue in the user's own configuration cannot change the results.
    rez::env::set_process("REZ_SCAFFOLDERS", (d / "none.json").c_str());
    rez::env::set_process("REZ_STORE_FORMAT", "1");
  }
  ~Fakes() {
    rez::env::set_process("PATH", old.c_str());
    rez::env::unset_process("REZ_SCAFFOLDERS");
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
};

const std::vector<std::pair<std::string, std::string>> W_scaffold_routes{{"x-rez-client", "ui"}};

// Falls back to the whole body when there is no "error" string, so a failed comparison shows what
// really came back.
std::string error_of_scaffold_routes(const InProcess::Answer& a) {
  const json::Value v = a.json();
  const json::Value* e = v.find("error");
  return e && e->is_string() ? e->as_string() : a.body;
}

TEST(ScaffoldRoutes, CatalogueAndConfiguring) {
  Fakes fakes({"npm", "go"});
  testing::TempDir code;
  const fs::path repo = code / "p1";
  fs::create_directories(repo);
  // The empty commit gives the repository a history, so it does not count as empty; the 409 case
  // below depends on that.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                               "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m one").code, 0);
  InProcess plane;
  auto made = plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","folder":")" + repo.string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Nothing chosen yet: every member there, null or false, and no error.
  auto none = plane.call("GET", "/api/projects/p1/scaffold");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::write(none.json()), R"({"spec":null,"target":null,"done":false,"script":null})");

  auto cat = plane.call_with("GET", "/api/scaffolders", "", W_scaffold_routes);
  ASSERT_EQ(cat.status, 200) << cat.body;
  const json::Value c = cat.json();
  // Of the four known package managers only npm has a fake, so it is the only one reported.
  EXPECT_EQ(json::write(*c.find("packageManagers")), R"(["npm"])");
  // Rows are picked by position: index 0 is expected to be next and index 6 the entry that needs
  // cargo, so reordering the bundled catalogue breaks these checks.
  const json::Value& next = c.find("scaffolders")->as_array()[0];
  EXPECT_EQ(json::write(*next.find("preview")),
            R"(["npx","create-next-app@latest","my-app","--yes","--skip-install","--use-npm","--ts","--tailwind","--eslint"])");
  EXPECT_EQ(c.find("scaffolders")->as_array()[6].find("missing")->as_string(), "needs cargo on PATH");
  EXPECT_EQ(c.find("userPath")->as_string(), (fakes.d / "none.json").string());

  // Taken before the refusals, so that each one can be compared with it byte for byte.
  const std::string doc = testing::read_file(plane.root() / "p1/project.json");
  const struct {
    const char* body;
    int status;
    std::string error;
  } refused[] = {
      {R"({"scaffolder":"next","flags":["typescript","nope"]})", 400, "unknown flag 'nope' for scaffolder 'next'"},
      {R"({"scaffolder":"next","flags":["lib"]})", 400, "unknown flag 'lib' for scaffolder 'next'"},
      {R"({"scaffolder":"cargo-bin"})", 400, "needs cargo on PATH"},
      {R"({"scaffolder":"next","packageManager":"yarn"})", 400, "`yarn` is not on PATH"},
      {R"({"scaffolder":"go-module","packageManager":"npm"})", 400, "'go-module' does not use a package manager (got 'npm')"},
      {R"({"scaffolder":"zzz"})", 400, "no such scaffolder: zzz"},
      {R"({"scaffolder":"go-module"})", 409,
       "this project already has a repository at " + repo.string() + " — scaffolding into " +
           (plane.root() / "p1/p1").string() +
           " would silently repoint it there. POST again with \"replace\": true to do that anyway, or point this "
           "scaffold at an empty repo first."},
  };
  // A refusal must leave no trace: besides status and text, each round checks that no target
  // folder appeared and that project.json is unchanged. A check placed after the first write would
  // fail here.
  for (const auto& r : refused) {
    auto a = plane.call_with("POST", "/api/projects/p1/scaffold", r.body, W_scaffold_routes);
    EXPECT_EQ(a.status, r.status) << r.body << a.body;
    EXPECT_EQ(error_of_scaffold_routes(a), r.error) << r.body;
    EXPECT_FALSE(fs::exists(plane.root() / "p1/p1")) << "no folder made: " << r.body;
    EXPECT_EQ(testing::read_file(plane.root() / "p1/project.json"), doc) << r.body;
  }
  EXPECT_EQ(plane.call("POST", "/api/projects/ghost/scaffold", R"({"scaffolder":"go-module"})").status, 404);

  // The same choice that got 409 above passes with replace, and the project's repo then points at
  // the new folder.
  auto replaced = plane.call_with("POST", "/api/projects/p1/scaffold", R"({"scaffolder":"go-module","replace":true})", W_scaffold_routes);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const fs::path target = plane.root() / "p1/p1";
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(replaced.json().find("target")->as_string(), target.string());
  // The member is copied into meta because the parsed document is a temporary that is gone after
  // this statement.
  const json::Value meta = *json::parse(testing::read_file(plane.root() / "p1/project.json")).value().find("meta");
  EXPECT_EQ(meta.find("repo")->as_string(), target.string());
  // The request named neither a package manager nor flags, so neither key is stored.
  EXPECT_EQ(json::write(*meta.find("scaffold")), R"({"scaffolder":"go-module"})");
  const auto log = changelog::read_all(plane.root(), "p1").value();
  EXPECT_EQ(log.back().find("tool")->as_string(), "scaffold_set");

  auto st = plane.call_with("GET", "/api/projects/p1/scaffold", "", W_scaffold_routes);
  ASSERT_EQ(st.status, 200) << st.body;
  const json::Value s = st.json();
  EXPECT_EQ(s.find("script")->find("id")->as_string(), "scaffold:.:go-module");
  EXPECT_EQ(s.find("script")->find("label")->as_string(), "Scaffold · Go module");
  // The target folder exists by now but is still empty: configuring records the choice and runs
  // nothing, so done stays false.
  EXPECT_FALSE(s.find("done")->as_bool());
  EXPECT_EQ(plane.call("GET", "/api/projects/ghost/scaffold").status, 404);
}

// Counterpart of the repository with a commit: here the existing folder itself becomes the target,
// and no replace is needed.
TEST(ScaffoldRoutes, AnEmptyRepositoryIsScaffoldedInPlace) {
  Fakes fakes({"npm", "go"});
  testing::TempDir code;
  const fs::path repo = code / "fresh";
  fs::create_directories(repo);
  // There is an init but no commit, which is what makes the repository count as empty.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p2","title":"P2","folder":")" + repo.string() + R"("})").status, 200);
  auto a = plane.call_with("POST", "/api/projects/p2/scaffold", R"({"scaffolder":"next","flags":[]})", W_scaffold_routes);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().find("target")->as_string(), repo.string());
  const json::Value meta = *json::parse(testing::read_file(plane.root() / "p2/project.json")).value().find("meta");
  EXPECT_EQ(meta.find("repo")->as_string(), repo.string()) << "repo keeps its value";
  // An empty flags list is stored as [] and not dropped, since it means every flag off while a
  // missing key means the defaults.
  EXPECT_EQ(json::write(*meta.find("scaffold")), R"({"scaffolder":"next","flags":[]})");
  // One marker file is enough to make the folder look like a project. The repository still has no
  // commit, so this refusal comes from the file and not from git's history.
  testing::write_file(repo / "go.mod", "module x\n");
  auto again = plane.call_with("POST", "/api/projects/p2/scaffold", R"({"scaffolder":"go-module"})", W_scaffold_routes);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of_scaffold_routes(again), repo.string() + " already looks scaffolded — delete its contents to scaffold again");
}

}  // namespace
}  // namespace rez
