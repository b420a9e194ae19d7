// A project's own repository through the real control plane: made in its
// fixed place, or started in the folder the project works in.
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::repo_setup {
namespace {

namespace fs = std::filesystem;

// Asks for the symbolic ref because a fresh repository has no commit for HEAD to resolve to. The
// output keeps its newline, so callers compare with "refs/heads/main\n".
std::string init_head_of(const fs::path& repo) {
  return testing::run_shell("git -C '" + repo.string() + "' symbolic-ref HEAD").out;
}

// Covers the fixed place: a first call that creates, a repeat that does not, and an unknown
// project.
TEST(RepoInit, MadeInItsPlaceOnceWithMainAsItsFirstBranch) {
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  control_plane::InProcess plane;
  // The created true expected below holds only if making the project left no .git in p1/repo.
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","projectType":"coding","repo":false})").status,
            200);
  const fs::path repo = plane.root() / "p1" / "repo";
  // The person's git names another first branch: the repository still has main.
  testing::TempDir home;
  testing::write_file(home.path() / ".gitconfig", "[init]\n\tdefaultBranch = trunk\n");
  const auto old_home = rez::env::text("HOME");
  // Git finds the person's .gitconfig through HOME, so this makes "trunk" the configured default
  // while the route runs.
  rez::env::set_process("HOME", home.path().string());
  auto first = plane.call("POST", "/api/projects/p1/repo/init", "");
  // Put back before the ASSERT that follows, which would leave the test on failure with HOME still
  // changed.
  if (old_home) rez::env::set_process("HOME", *old_home);
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole body is compared as text, so the order of the keys is checked along with their
  // values.
  EXPECT_EQ(first.body, R"({"repo":")" + repo.string() + R"(","created":true})");
  EXPECT_EQ(init_head_of(repo), "refs/heads/main\n");
  // Reads the stored project, to show that the folder was saved and not just reported.
  auto p = project_reads::get(plane.root(), "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.repo.value_or(""), repo.string());
  auto again = plane.call("POST", "/api/projects/p1/repo/init", "");
  EXPECT_EQ(again.body, R"({"repo":")" + repo.string() + R"(","created":false})");
  // The sentence for an unknown project has to come out of by_text as 404, not its usual 400.
  EXPECT_EQ(plane.call("POST", "/api/projects/nope/repo/init", "").status, 404);
}

// Project p2 goes from no folder to a chosen plain folder to a repository. Project p3 stays
// without a repository, so its vanished folder is really looked up.
TEST(RepoInit, StartedHereInTheProjectsOwnFolder) {
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  testing::TempDir code;
  // Resolving links in the temporary path first keeps the expected strings the same if the path is
  // resolved along the way.
  const fs::path plain = fs::canonical(code.path()) / "plain";
  fs::create_directories(plain);
  control_plane::InProcess plane;
  for (const char* id : {"p2", "p3"})
    ASSERT_EQ(plane.call("POST", "/api/projects",
                         std::string(R"({"id":")") + id + R"(","title":"P","projectType":"coding","repo":false})")
                  .status,
              200);
  // Neither working_dir nor repo names a folder yet, so there is nothing to start in.
  auto none = plane.call("POST", "/api/projects/p2/repo/init-here", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json().find("error")->as_string(),
            "project 'p2' has no folder of its own to start version control in; POST /api/projects/p2/repo/init makes "
            "a new repository for it");

  ASSERT_EQ(plane.call("POST", "/api/projects/p2/repo", R"({"repo":")" + plain.string() + R"("})").status, 200);
  auto here = plane.call("POST", "/api/projects/p2/repo/init-here", "");
  ASSERT_EQ(here.status, 200) << here.body;
  EXPECT_EQ(here.body, R"({"repo":")" + plain.string() + R"(","created":true})");
  EXPECT_EQ(init_head_of(plain), "refs/heads/main\n");
  auto p = project_reads::get(plane.root(), "p2");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->meta.repo.value_or(""), plain.string());
  // The folder chosen through /repo now lives in repo alone.
  EXPECT_FALSE(p->meta.working_dir.has_value());
  // The folder has its .git by now, so the repeat initialises nothing.
  EXPECT_EQ(plane.call("POST", "/api/projects/p2/repo/init-here", "").body,
            R"({"repo":")" + plain.string() + R"(","created":false})");

  // A folder that went away since it was chosen.
  const fs::path gone = fs::canonical(code.path()) / "gone";
  // Has to exist while it is being chosen, because an unusable folder is not stored. /repo answers
  // 200 either way, so it is the later error naming this path that shows the choice was kept.
  fs::create_directories(gone);
  ASSERT_EQ(plane.call("POST", "/api/projects/p3/repo", R"({"repo":")" + gone.string() + R"("})").status, 200);
  fs::remove_all(gone);
  auto missing = plane.call("POST", "/api/projects/p3/repo/init-here", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json().find("error")->as_string(), "there is no directory at " + gone.string());
}

}  // namespace
}  // namespace rez::repo_setup
