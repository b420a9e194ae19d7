// Where a project's code lives, through the real control plane: a folder
// on this computer, and the clone with its address check.
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "repo/git/runner.hpp"

namespace rez::repo_setup {
namespace {

namespace fs = std::filesystem;

TEST(CloneAddress, OnlyHttpAndScpLikeAddressesPass) {
  struct Case {
    std::string url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"https://", true},
           {"http://host/r.git", true},
           {"git@host:me/r.git", true},
           {"git@host/r.git", false},
           {"-https://host/r", false},
           {"https://host/a b", false},
           {"https://host/a\tb", false},
           {"https://host/a\u00a0b", false},
           {"HTTPS://host/r", false},
           {"ssh://host/r", false},
           {"file:///tmp/r", false},
           {"/tmp/r", false},
           {"", false},
       })
    EXPECT_EQ(git::safe_clone_url(c.url), c.ok) << c.url;
}

// One plane and one project serve the whole test, so the order of the steps matters: each clone
// request depends on what the earlier steps left at the destination.
TEST(CodeLocation, PointAtAFolderOrCloneIntoTheFixedDestination) {
  // Applies to the whole process, which is why the last line of the test unsets it.
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  testing::TempDir code;
  const fs::path plain = fs::canonical(code.path()) / "plain";
  const fs::path repo = fs::canonical(code.path()) / "repo";
  fs::create_directories(plain);
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","projectType":"coding"})").status, 200);
  struct Case {
    std::string folder, kind, problem;
  };
  // An empty problem marks a usable folder, and then kind is compared instead. The three blanks
  // are trimmed to an empty string before the folder check sees them.
  for (const auto& c : std::vector<Case>{
           {"   ", "", "Choose the folder the project's files are in."},
           {"rel/x", "", "the folder must be an absolute path, not 'rel/x'"},
           {plain.string(), "folder", ""},
           {repo.string(), "repository", ""},
       }) {
    // The folder is pasted into the JSON unescaped, which works as long as the paths hold no
    // quotes or backslashes.
    auto a = plane.call("POST", "/api/projects/p1/repo", R"({"repo":")" + c.folder + R"("})");
    // Unusable folders answer 200 as well; only the "usable" field tells them apart.
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value v = a.json();
    EXPECT_EQ(v.find("usable")->as_bool(), c.problem.empty()) << a.body;
    if (!c.problem.empty()) EXPECT_EQ(v.find("problem")->as_string(), c.problem);
    else EXPECT_EQ(v.find("kind")->as_string(), c.kind);
  }

  // Starts with a dash, so the address check answers 400 before the destination is looked at or
  // git is started.
  auto refused = plane.call("POST", "/api/projects/p1/repo/clone", R"({"url":"--upload-pack=x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("nothing that could read as a flag"), std::string::npos) << refused.body;
  // Nothing listens at the address: git fails, the project keeps its repo.
  const fs::path dest = plane.root() / "p1" / "repo";
  // With anything left in the destination the handler would answer 409 and git would never run.
  fs::remove_all(dest);
  // A closed local port makes the connection fail quickly and keeps the test off the outside
  // network.
  const auto port = testing::closed_loopback_port();
  auto failed = plane.call("POST", "/api/projects/p1/repo/clone",
                           R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/r.git"})");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_NE(failed.body.find("git clone failed"), std::string::npos) << failed.body;
  EXPECT_FALSE(fs::exists(dest / ".git"));
  // One file is enough to make the destination count as full. The 409 comes before git runs, so
  // the host in the next request is never contacted.
  testing::write_file(dest / "keep.txt", "x");
  auto full = plane.call("POST", "/api/projects/p1/repo/clone", R"({"url":"https://example.invalid/r.git"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_NE(full.body.find(dest.string() + " already has content — remove it or use POST /repo to point at it"),
            std::string::npos)
      << full.body;
  rez::env::unset_process("REZ_STORE_FORMAT");
}

}  // namespace
}  // namespace rez::repo_setup
