// The worktree selection over a real git repository with a linked worktree,
// through the real control plane: the targets are read in the selected
// worktree until the selection is dropped or a caller names another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "repo/worktrees/registry.hpp"

namespace rez::worktrees {
namespace {

namespace fs = std::filesystem;

// Three records parted by blank lines. The branch loses its refs/heads/ prefix, so
// "refs/heads/main" is expected as "main"; a detached or bare record has no branch at all, and the
// bare one, with no HEAD line, an empty commit. The last record ends without a blank line and must
// still come out.
TEST(WorktreeList, PorcelainEntries) {
  const std::string text =
      "worktree /r/main\nHEAD 1111\nbranch refs/heads/main\n\n"
      "worktree /r/side\nHEAD 2222\ndetached\n\n"
      "worktree /r/bare\nbare\n";
  EXPECT_EQ(parse_worktree_list(text), (std::vector<Worktree>{{"/r/main", "1111", "main"},
                                                              {"/r/side", "2222", std::nullopt},
                                                              {"/r/bare", "", std::nullopt}}));
  EXPECT_TRUE(parse_worktree_list("").empty());
}

TEST(WorktreeSelect, TargetsFollowTheSelectedWorktree) {
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  testing::TempDir code;
  // The roots are compared as strings further down, so links in the temporary path are resolved
  // first. Only the existing parent goes through canonical, which fails on a path that is not
  // there yet.
  const fs::path repo = fs::canonical(code.path()) / "p1";
  const fs::path side = fs::canonical(code.path()) / "p1-side";
  const fs::path other = fs::canonical(code.path()) / "other";
  fs::create_directories(repo);
  fs::create_directories(other);
  // The identity is given on the command line so that the commit works on a machine without any
  // git configuration. The trailing space lets a subcommand be appended.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  // The empty commit gives the new branch something to start from. The commands are chained with
  // &&, so the one exit code covers all three.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && " + git + "commit -q --allow-empty -m one && " +
                               git + "worktree add -q '" + side.string() + "' -b side")
                .code,
            0);
  testing::write_file(side / ".rez/targets.json", R"({"version":1,"apps":[{"id":"web","folder":"web"}]})");
  control_plane::InProcess plane;
  auto made = plane.call("POST", "/api/projects",
                         R"({"id":"p1","title":"P1","projectType":"coding","folder":")" + repo.string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;
  // Gives "<root> <rootFrom>" for a targets request, with "?" for a member that is missing or no
  // string, so one comparison checks both the folder and the reason it was chosen.
  auto root_of = [&](const std::string& target) {
    auto r = plane.call("GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = r.json();
    const json::Value* root = v.find("root");
    const json::Value* from = v.find("rootFrom");
    return (root && root->is_string() ? root->as_string() : "?") + " " + (from && from->is_string() ? from->as_string() : "?");
  };
  ASSERT_EQ(root_of("/api/projects/p1/targets"), repo.string() + " repository");

  // A spelling of the worktree that is not git's (a trailing "/.") selects it.
  auto picked = plane.call("POST", "/api/projects/p1/worktree-select", R"({"path":")" + side.string() + R"(/."})");
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(picked.body, R"({"ok":true})");
  EXPECT_EQ(root_of("/api/projects/p1/targets"), side.string() + " worktree");
  // A worktree named in the query wins over the selection for that call. The answer says
  // "worktree" even though the path is the main repository, since rootFrom tells how the root was
  // chosen.
  EXPECT_EQ(root_of("/api/projects/p1/targets?worktree=" + repo.string()), repo.string() + " worktree");

  struct Refusal {
    std::string target, body;
    int status;
    std::string text;
  };
  const Refusal refusals[] = {
      {"/api/projects/p1/worktree-select", R"({"path":")" + other.string() + R"("})", 400,
       "'" + other.string() + "' is not a current worktree of this project's repository"},
      {"/api/projects/p1/worktree-select", R"({"path":")" + (code.path() / "gone").string() + R"("})", 400,
       "'" + (code.path() / "gone").string() + "' is not a directory that exists"},
      {"/api/projects/nope/worktree-select", R"({"path":null})", 404, ""},
  };
  for (const Refusal& r : refusals) {
    auto a = plane.call("POST", r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.body << ": " << a.body;
    // An empty text means that only the status is checked, as for the unknown project.
    if (!r.text.empty()) EXPECT_EQ(a.body, r.text);
  }
  EXPECT_EQ(root_of("/api/projects/p1/targets"), side.string() + " worktree") << "a refusal keeps the selection";

  // An explicit null drops the selection, and the next read falls back to the repository.
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/worktree-select", R"({"path":null})").status, 200);
  EXPECT_EQ(root_of("/api/projects/p1/targets"), repo.string() + " repository");
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/worktree-select", "{}").status, 200) << "nothing selected: no change";
  rez::env::unset_process("REZ_STORE_FORMAT");
}

}  // namespace
}  // namespace rez::worktrees
