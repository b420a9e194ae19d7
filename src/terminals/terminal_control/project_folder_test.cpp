// Which folder a project's work happens in, over real project documents and
// a real git repository in a temp folder.
#include "base/env/env.hpp"
#include "terminals/terminal_control/project_folder.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace tc = terminal_control;

// A failed assertion leaves only this helper, not the test that called it.
void make_project(const fs::path& root, const std::string& id, std::optional<std::string> working_dir,
                  std::optional<std::string> repo) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.working_dir = std::move(working_dir);
  p.meta.repo = std::move(repo);
  auto saved = project::save(root, p);
  ASSERT_TRUE(saved) << saved.error().message;
}

TEST(ProjectFolder, EachChoiceInTurn) {
  testing::TempDir t;
  // Results are compared as text and the resolver gives canonical paths, so the base is made
  // canonical first. A temp folder reached through a symbolic link would otherwise never match.
  const fs::path base = fs::canonical(t.path());
  const fs::path root = base / "projects", home = base / "home", work = base / "work", repo = base / "repo";
  fs::create_directories(root);
  fs::create_directories(home);
  fs::create_directories(work);
  fs::create_directories(repo);
  // A real repository, for the case that falls back from a missing working folder to the
  // repository path.
  ASSERT_EQ(testing::run_shell("git init -q " + repo.string()).code, 0);
  // Gives the two reserved ids a known home folder to be compared with.
  rez::env::set_process("HOME", home.c_str());

  // Both folders are set and exist, so this shows that the working folder wins over the
  // repository.
  make_project(root, "with-work", work.string(), repo.string());
  // "gone" is never created, so the working folder is passed over and the repository is next.
  make_project(root, "missing-work", (base / "gone").string(), repo.string());
  // With neither set, the project's own folder under the root is what remains.
  make_project(root, "bare", std::nullopt, std::nullopt);
  struct Case {
    std::optional<std::string> id, repository;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"__settings__", std::nullopt, home.string()},
      {"__global__", std::nullopt, home.string()},  // no floating folder in the workspace
      {"__GLOBAL__", std::nullopt, std::nullopt},   // an ordinary id, and no such project
      {" with-work ", std::nullopt, work.string()},
      {"missing-work", std::nullopt, repo.string()},
      {"bare", std::nullopt, (root / "bare").string()},
      {"nope", std::nullopt, std::nullopt},
      {"with-work", "no-such-repo", std::nullopt},  // a named repository gives that or nothing
  };
  for (const auto& c : cases) {
    auto got = tc::resolve_project_folder(root, c.id, c.repository);
    EXPECT_EQ(got, c.want) << (c.id ? "'" + *c.id + "'" : "none") << " / " << c.repository.value_or("-");
  }
}

}  // namespace
}  // namespace rez
