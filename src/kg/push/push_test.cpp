// The project of a path over real project documents and folders.
#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/push/push.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/query.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Stores a project whose title is its id. ASSERT_TRUE returns from this helper alone when the save
// fails, so the calling test goes on to its own checks.
void push_project(const fs::path& root, const std::string& id, const std::string& repo) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.repo = repo;
  ASSERT_TRUE(project::save(root, p));
}

TEST(PushProjectOfPath, LongestRepositoryMatchByWholeComponents) {
  rez::testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "code/app/src");
  // Shares the text "code/app" with a repository without lying inside it, so a plain string prefix
  // test would wrongly give it to "outer".
  fs::create_directories(dir / "code/app2");
  fs::create_directories(dir / "code/app/nested/inner");
  push_project(root, "outer", (dir / "code/app").string());
  // Has the same folder as "outer", so the cases that expect "outer" also pin down which project
  // wins a tie.
  push_project(root, "twin", (dir / "code/app").string());
  push_project(root, "inner", (dir / "code/app/nested").string());
  // A repository of blanks must be passed over and not resolved as a folder.
  push_project(root, "blank", "  ");
  struct Case {
    fs::path path;
    const char* project;  // empty: none
  } cases[] = {
      {dir / "code/app/src", "outer"},
      {dir / "code/app", "outer"},
      {dir / "code/app/nested/inner", "inner"},
      {dir / "code/app2", ""},
      {dir / "code/app/missing", ""},
  };
  for (const auto& c : cases) {
    auto got = push::project_for_path(root, c.path.string());
    if (*c.project == 0) {
      EXPECT_FALSE(got) << c.path;
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->id, c.project) << c.path;
    }
  }
  EXPECT_EQ(json::write(push::hook_answer("SessionStart", "")),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":""}})");
}

// A projects root that cannot be listed gives no project, as a hook is
// answered whatever happens, and says so in the log; a root that is not
// there simply holds no project.
TEST(PushProjectOfPath, AFailedListingIsLoggedNotTakenForNoProjects) {
  rez::testing::TempDir dir;
  rez::env::set_process("REZ_LOG_DIR", (dir / "logs").string());
  // Using a regular file as the projects root makes the listing fail with "Not a directory", the
  // ending the filter below looks for.
  rez::testing::write_file(dir / "file", "not a folder");
  fs::create_directories(dir / "code");
  struct Case {
    const char* root;
    bool logged;
  } cases[] = {{"file", true}, {"absent", false}};
  logs::LogFilter f;
  f.scope = "push";
  // The logged sentence holds the canonical path, which can differ from the temporary folder's own
  // spelling when that is reached through a link.
  f.q = "the projects cannot be listed, so " + fs::canonical(dir / "code").string() +
        " is taken as outside every project: Not a directory";
  for (const auto& c : cases) {
    // Both cases log to the same folder, so the count is taken before the call and the difference
    // compared: 1 new entry for "file", 0 for "absent".
    const std::size_t before = logs::query(f).total;
    EXPECT_FALSE(push::project_for_path(dir / c.root, (dir / "code").string())) << c.root;
    EXPECT_EQ(logs::query(f).total - before, c.logged ? 1u : 0u) << c.root;
  }
  rez::env::unset_process("REZ_LOG_DIR");
}

}  // namespace
