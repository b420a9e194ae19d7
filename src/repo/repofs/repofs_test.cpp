// The code folders of a project over a real git repository with a linked
// worktree and links that lead out of it.
#include "repo/repofs/repofs.hpp"

#include <gtest/gtest.h>

#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"
#include "repo/repofs/working_dir.hpp"
#include "repo/worktrees/registry.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// Each case holds one string to compare: the confined path when confine succeeds, the error
// message when it fails. A path may go through '..' or a link as long as it ends inside the base,
// and it need not exist yet, as 'a/new/file.txt' shows.
TEST(RepoFs, ConfineKeepsPathsInsideTheBase) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path()) / "base";
  const fs::path out = fs::canonical(t.path()) / "out";
  fs::create_directories(base / "a/b");
  fs::create_directories(out);
  // These links differ only in where they lead: 'away' goes to a sibling of the base and must be
  // refused, 'near' goes back to base/a, so 'near/b' comes out as base/a/b.
  fs::create_directory_symlink(out, base / "away");
  fs::create_directory_symlink(base / "a", base / "near");
  struct Case {
    std::string rel, want;
  } cases[] = {
      {"a/b", (base / "a/b").string()},
      {"a/../a/b/", (base / "a/b").string()},
      {"near/b", (base / "a/b").string()},
      {"a/new/file.txt", (base / "a/new/file.txt").string()},
      {"", base.string()},
      {"..", "'..' leads outside " + base.string()},
      {"a/../../out", "'a/../../out' leads outside " + base.string()},
      {"away/x", "'away/x' leads outside " + base.string()},
      {"/etc", "'/etc' is not a relative path"},
  };
  for (const auto& c : cases) {
    auto got = repofs::confine(base, c.rel);
    EXPECT_EQ(got ? got->string() : got.error().message, c.want) << c.rel;
  }
  // The base itself has to exist, even for a plain relative path. Only the start of the message is
  // compared, so the rest is free to vary.
  auto gone = repofs::confine(t.path() / "gone", "a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message.rfind("could not resolve the project root: ", 0), 0u) << gone.error().message;
  EXPECT_TRUE(repofs::is_inside(base, base));
  // The sibling 'base2' begins with the same characters as 'base', so a plain string prefix test
  // would wrongly accept it.
  EXPECT_FALSE(repofs::is_inside(base, fs::path(base.string() + "2")));
}

// What a file tab may show of a working folder: existing plain files below
// it, links judged where they lead, never its .git nor the program's
// settings folder.
TEST(RepoFs, TheFilesATabMayShow) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path()) / "base";
  const fs::path out = fs::canonical(t.path()) / "out";
  testing::write_file(base / "docs/a.md", "# A");
  testing::write_file(base / ".git/config", "[core]");
  testing::write_file(out / "x.txt", "x");
  // The settings file must exist, because the canonical() call on its folder further down throws
  // for a missing path.
  testing::write_file(paths::rez_config_dir() / "settings.json", "{}");
  fs::create_directory_symlink(out, base / "away");
  // 'gitconf' lies outside .git but leads into it and has to be refused, while 'short.md' leads to
  // an ordinary file and has to pass.
  fs::create_symlink(base / ".git/config", base / "gitconf");
  fs::create_symlink(base / "docs/a.md", base / "short.md");
  struct Case {
    std::string path, want;  // "" when the tab may show it
  } cases[] = {
      {"docs/a.md", ""},
      {"  docs/a.md ", ""},
      {"docs/../docs/a.md", ""},
      {"short.md", ""},
      {(base / "docs/a.md").string(), ""},
      {"", "no file path given"},
      {"   ", "no file path given"},
      {".git/config", "refusing to touch a .git directory"},
      {"docs/.git", "refusing to touch a .git directory"},
      {"gitconf", "refusing to touch a .git directory"},
      {"..", "'..' escapes the project root — refusing"},
      {"../out/x.txt", "'../out/x.txt' escapes the project root — refusing"},
      {"away/x.txt", "'away/x.txt' escapes the project root — refusing"},
      {"away/missing.txt", "'away/missing.txt' escapes the project root — refusing"},
      {(out / "x.txt").string(), "'" + (out / "x.txt").string() + "' escapes the project root — refusing"},
      {"docs/missing.md", "no such file: docs/missing.md"},
      {"docs", "'docs' is not a file"},
  };
  for (const auto& c : cases) {
    auto got = repofs::check_repo_file(base, c.path);
    EXPECT_EQ(got ? std::string() : got.error().message, c.want) << "[" << c.path << "]";
  }
  // A working folder that holds the program's settings folder (the home
  // folder's workspace) still keeps it out.
  const fs::path conf = fs::canonical(paths::rez_config_dir());
  // The root is the parent of the settings folder, so the file does not escape it; what is left to
  // refuse it is the rule about the settings folder.
  auto own = repofs::check_repo_file(conf.parent_path(), (conf.filename() / "settings.json").string());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "this is REZ's own settings folder; the file routes do not reach it");
  auto gone = repofs::check_repo_file(t.path() / "gone", "a.md");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("could not resolve the project root: ")) << gone.error().message;
}

TEST(RepoFs, RootsAndWorktrees) {
  testing::TempDir t;
  const fs::path code = fs::canonical(t.path());
  const fs::path repo = code / "repo", side = code / "repo-side", work = code / "work";
  fs::create_directories(repo);
  fs::create_directories(work);
  // Name and mail are given on the command line so the commit works on a machine with no git
  // identity set up. The empty commit gives the new worktree's branch something to start from.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && " + git + "commit -q --allow-empty -m one && " +
                               git + "worktree add -q '" + side.string() + "' -b feature")
                .code,
            0);
  project::Project p;
  p.meta.id = "p1";
  p.meta.repo = repo.string();
  worktrees::Registry reg;
  // The project gains one source at a time, and each new one has to win over the earlier: the
  // repository, then the working folder, then the worktree set in the registry for 'p1'.
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), repo);
  p.meta.working_dir = work.string();
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), work);
  reg.set("p1", side.string());
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), side);
  project::Project bare;
  bare.meta.id = "nothing";
  EXPECT_EQ(repofs::resolve_root(code, bare, nullptr).error().message, "project 'nothing' has no folder on this computer");

  // Without the working folder, the blank and missing names further down have to fall back to the
  // repository and not to 'work'. The worktree answers to its full path, its folder name and its
  // branch name.
  p.meta.working_dir.reset();
  for (const std::string& name : {side.string(), std::string("repo-side"), std::string("feature")})
    EXPECT_EQ(repofs::repository_path(p, name).value_or("?"), side) << name;
  EXPECT_EQ(repofs::repository_path(p, "repo").value_or("?"), repo);
  EXPECT_EQ(repofs::repository_path(p, "nope").error().message, "'nope' is not a worktree of this project's repository");
  // A tool's working folder: the named worktree, else the project's own
  // (a blank name counts as none).
  const std::string side_text = side.string();
  // side_text is a named variable because the view in this table only points at its characters.
  for (const auto& [given, want] : std::vector<std::pair<std::optional<std::string_view>, fs::path>>{
           {std::string_view(side_text), side}, {std::string_view("  "), repo}, {std::nullopt, repo}}) {
    auto dir = repofs::resolve_working_dir(p, given);
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(fs::canonical(dir->folder), want) << (given ? *given : "none");
  }
  EXPECT_EQ(repofs::repository_path(bare, "x").error().message,
            "This project has no repository path yet. Set one in the Git tab so the app knows where its code lives.");
}

}  // namespace
}  // namespace rez
