// The protected places over a real projects folder, home folder and
// project folders written by the test, links included.
#include "files/protected_paths/protected_paths.hpp"

#include <gtest/gtest.h>

#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "project/projects/projects.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::protected_paths {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The sentences are compared whole, so a change of wording in the checks has to be made here too.
constexpr const char* kRoot = "This is the folder that holds all of Rez's projects; Rez needs it where it is.";
constexpr const char* kAbove = "This folder holds Rez's projects; Rez needs it where it is.";
constexpr const char* kHome = "This is your home folder; it is not moved, copied or removed from here.";
constexpr const char* kKeys = "This holds keys, sign-ins or Rez's own settings; it is not moved, copied or removed from here.";
constexpr const char* kOwn = "Rez keeps its own data here; it is not changed from here.";
const std::string kAppFolder = "This is the folder of the project \u201cApp\u201d; rename, copy or remove the project in Rez, not its folder here.";
const std::string kAppPart = "This is part of the project \u201cApp\u201d (its document, tasks or records); change it in Rez, not here.";
const std::string kGoneFolder = "This is the folder of the project \u201cGone\u201d; rename, copy or remove the project in Rez, not its folder here.";

// Each test makes a World before it calls build, which then looks at the folders written here. App
// has its folder under root and a repository outside it; Gone has only a working folder that
// resolves, so a project is recognised both with and without a folder of its own.
struct World {
  testing::TempDir dir;
  fs::path top, root, home;
  World() {
    // The project list, as the composition gives it.
    project_reads::Readers readers;
    // build takes its projects from these readers, so they are set before a test calls it.
    readers.list_meta = &projects::list_meta;
    project_reads::set_readers(readers);
    // The record holds canonical paths: if the temporary folder were itself reached through a
    // link, expected paths built on the unresolved name would not match.
    top = fs::canonical(dir.path());
    root = top / "base/projects";
    // This form of canonical throws when the path does not exist, so the home folder must be there
    // before a World is made.
    home = fs::canonical(paths::home_dir());
    // The repository named here exists only once the next file is written. build leaves out a path
    // that does not resolve, so App has two paths only with both writes.
    write_file(root / "app/project.json",
               R"({"meta":{"id":"app","title":"App","domain":"coding","repo":")" + (top / "code/app").string() + R"("}})");
    write_file(top / "code/app/src/main.cpp", "int main() {}\n");
    write_file(root / "app/tasks/t-1.md", "task\n");
    write_file(root / "app/notes.md", "notes\n");
    // kg is made and log is not, which gives the write cases through link-to-app one parent folder
    // that resolves and one that does not.
    fs::create_directories(root / "app/kg");
    // A project whose own folder is gone: its document lives elsewhere.
    write_file(root / "listing/project.json",
               R"({"meta":{"id":"gone","title":"Gone","domain":"coding","workingDir":")" + (top / "work/gone").string() +
                   R"("}})");
    // This folder resolves while root has no folder named gone, which leaves the project with one
    // path and no folder.
    fs::create_directories(top / "work/gone");
    fs::create_directories(root / ".trash/old");
    write_file(root / ".trash/old/x.txt", "x");
    fs::create_directories(top / "base/sibling");
    fs::create_directories(home / ".ssh");
    write_file(home / ".ssh/id_ed25519", "key");
    fs::create_directories(home / ".config/gh");
    fs::create_directories(home / "plain");
    fs::create_symlink(root / "app", top / "link-to-app");
  }
};

// A move is refused for a protected place itself and for a folder that holds one, not for whatever
// lies inside: .ssh and .config are refused, .ssh/id_ed25519 is not.
TEST(ProtectedPaths, MovesCopiesAndRemovals) {
  World w;
  const ProtectedPaths p = build(w.root);
  EXPECT_EQ(p.root, w.root);
  // An empty sentence means the operation may go ahead. The second case adds a trailing slash to
  // the root, which must still be judged as the root.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {w.root, kRoot},
      {w.root / "", kRoot},
      {w.top / "base", kAbove},
      {w.top, kAbove},
      {w.top / "base/sibling", std::nullopt},
      {w.top / "base/proj", std::nullopt},  // a text prefix of "projects" is no folder above it
      {w.home, kHome},
      {w.home / ".ssh", kKeys},
      {w.home / ".config", kKeys},  // it holds the gh folder
      {w.home / ".ssh/id_ed25519", std::nullopt},
      {w.home / "plain", std::nullopt},
      {w.root / ".trash", kOwn},
      {w.root / ".trash/old/x.txt", std::nullopt},
      {w.root / "agent-roles", kOwn},  // an own entry need not exist
      {w.root / "app", kAppFolder},
      {w.top / "link-to-app", kAppFolder},  // judged where the link leads
      {w.top / "code/app", kAppFolder},
      {w.top / "code/app/src", std::nullopt},
      {w.root / "app/tasks", kAppPart},
      {w.root / "app/project.json", kAppPart},
      {w.root / "app/.gitignore", kAppPart},
      {w.root / "app/notes.md", std::nullopt},
      {w.root / "app/tasks/t-1.md", std::nullopt},
      {w.top / "work/gone", kGoneFolder},
      {w.root / "gone", std::nullopt},
  };
  for (const auto& [path, sentence] : cases) EXPECT_EQ(why_not_move(p, path.string()), sentence) << path;
}

// Writes reach deeper than moves: .trash/old/x.txt and app/tasks/t-1.md may be moved but not
// written. The project folder itself goes the other way and is refused only for a move.
TEST(ProtectedPaths, Writes) {
  World w;
  const ProtectedPaths p = build(w.root);
  // session.json is refused and sessions.json is not, so an own entry has to match by its whole
  // name.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {w.root / "app/tasks/t-1.md", kAppPart},
      {w.root / "app/records/x.md", kAppPart},  // does not exist, nor does its folder
      {w.root / "app/tasks/new.md", kAppPart},  // does not exist yet
      {w.top / "link-to-app/kg/nodes.jsonl", kAppPart},  // its folder resolves through the link
      {w.top / "link-to-app/log/x.txt", std::nullopt},     // nothing resolves: judged as written
      {w.root / "app/notes.md", std::nullopt},
      {w.root / "app/new-notes.md", std::nullopt},
      {w.root / "app", std::nullopt},
      {w.root / ".trash/old/x.txt", kOwn},
      {w.root / ".trash", kOwn},
      {w.root / "workspace/a/b.json", kOwn},
      {w.root / "session.json", kOwn},
      {w.root / "sessions.json", std::nullopt},
      {w.top / "code/app/project.json", std::nullopt},  // the repository is not the project folder
      {w.home / "plain/a.txt", std::nullopt},
  };
  for (const auto& [path, sentence] : cases) EXPECT_EQ(why_not_write(p, path.string()), sentence) << path;
}

TEST(ProtectedPaths, WhatTheRecordHolds) {
  World w;
  const ProtectedPaths p = build(w.root);
  // The checks below index both projects, so a wrong count must end the test here.
  ASSERT_EQ(p.projects.size(), 2u);
  EXPECT_EQ(p.projects[0].title, "App");
  // The comparison is ordered: the project folder comes first, then the repository.
  EXPECT_EQ(p.projects[0].paths, (std::vector<fs::path>{w.root / "app", w.top / "code/app"}));
  EXPECT_EQ(p.projects[1].title, "Gone");
  EXPECT_EQ(p.projects[1].folder, std::nullopt);
  EXPECT_EQ(p.projects[1].paths, (std::vector<fs::path>{w.top / "work/gone"}));
  // The count takes in entries that World never creates, such as agent-roles; a new own entry
  // changes it.
  EXPECT_EQ(p.own_entries.size(), 7u);
  EXPECT_NE(std::find(p.credential_folders.begin(), p.credential_folders.end(), w.home / ".ssh"),
            p.credential_folders.end());
  // A root that does not resolve is kept as given, with no projects.
  const ProtectedPaths missing = build(w.top / "nowhere");
  EXPECT_EQ(missing.root, w.top / "nowhere");
  EXPECT_TRUE(missing.projects.empty());
  // Nothing resolves here, yet the root is still refused, because it was kept in the form the path
  // is given in.
  EXPECT_EQ(why_not_move(missing, (w.top / "nowhere").string()), kRoot);
}

}  // namespace
}  // namespace rez::protected_paths
