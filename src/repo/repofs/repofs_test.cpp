// The code folders of a project over a real git repository with a linked
// worktree and links that lead out of it.
#include "repo/repofs/repofs.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "repo/worktrees/registry.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

TEST(RepoFs, ConfineKeepsPathsInsideTheBase) {
  testing::TempDir t;
  const fs::path base = fs::canonical(t.path()) / "base";
  const fs::path out = fs::canonical(t.path()) / "out";
  fs::create_directories(base / "a/b");
  fs::create_directories(out);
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
  auto gone = repofs::confine(t.path() / "gone", "a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message.rfind("could not resolve the project root: ", 0), 0u) << gone.error().message;
  EXPECT_TRUE(repofs::is_inside(base, base));
  EXPECT_FALSE(repofs::is_inside(base, fs::path(base.string() + "2")));
}

TEST(RepoFs, RootsAndWorktrees) {
  testing::TempDir t;
  const fs::path code = fs::canonical(t.path());
  const fs::path repo = code / "repo", side = code / "repo-side", work = code / "work";
  fs::create_directories(repo);
  fs::create_directories(work);
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && " + git + "commit -q --allow-empty -m one && " +
                               git + "worktree add -q '" + side.string() + "' -b feature")
                .code,
            0);
  project::Project p;
  p.meta.id = "p1";
  p.meta.repo = repo.string();
  worktrees::Registry reg;
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), repo);
  p.meta.working_dir = work.string();
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), work);
  reg.set("p1", side.string());
  EXPECT_EQ(repofs::resolve_root(code, p, &reg).value_or("?"), side);
  project::Project bare;
  bare.meta.id = "nothing";
  EXPECT_EQ(repofs::resolve_root(code, bare, nullptr).error().message, "project 'nothing' has no folder on this computer");

  p.meta.working_dir.reset();
  for (const std::string& name : {side.string(), std::string("repo-side"), std::string("feature")})
    EXPECT_EQ(repofs::repository_path(p, name).value_or("?"), side) << name;
  EXPECT_EQ(repofs::repository_path(p, "repo").value_or("?"), repo);
  EXPECT_EQ(repofs::repository_path(p, "nope").error().message, "'nope' is not a worktree of this project's repository");
  EXPECT_EQ(repofs::repository_path(bare, "x").error().message,
            "This project has no repository path yet. Set one in the Git tab so the app knows where its code lives.");
}

}  // namespace
}  // namespace rez
