// Agent worktrees over a real git repository in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "seats/agent_worktree/agent_worktree.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::agent_worktree {
namespace {

namespace fs = std::filesystem;

// Folds stderr into the output so a failing command shows its message. The expectation records a
// failure without stopping the test, and the output is returned either way.
std::string sh_agent_worktree(const std::string& command) {
  auto r = testing::run_shell(command + " 2>&1");
  EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
  return r.out;
}
// A command prefix, ending in a space so the subcommand can follow directly. The identity is
// passed on each call, so commits work on a machine with no git user configured.
std::string git_agent_worktree(const fs::path& repo) { return "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t "; }

// A repository with one commit on main and a second branch; the hooks
// folder (the hook's command) under the temporary folder.
struct Repo {
  // Must stay the first member: `root` and `repo` are initialised from it, and members are built
  // in declaration order.
  testing::TempDir tmp;
  fs::path root = tmp / "projects";
  fs::path repo = tmp / "code";
  Repo() {
    // Set for the whole process before any worktree is prepared, and set again by each new Repo to
    // its own folder.
    rez::env::set_process("XDG_CONFIG_HOME", (tmp / "config").c_str());
    fs::create_directories(root);
    fs::create_directories(repo);
    sh_agent_worktree("git init -q -b main '" + repo.string() + "'");
    testing::write_file(repo / "a.txt", "a\n");
    sh_agent_worktree(git_agent_worktree(repo) + "add a.txt && " + git_agent_worktree(repo) + "commit -q -m one");
    // Branched between the two commits, so "older" holds a.txt but not b.txt. The tests below use
    // b.txt to tell which commit a worktree started from.
    sh_agent_worktree(git_agent_worktree(repo) + "branch older");
    testing::write_file(repo / "b.txt", "b\n");
    sh_agent_worktree(git_agent_worktree(repo) + "add b.txt && " + git_agent_worktree(repo) + "commit -q -m two");
  }
};

// Each row expects either a name or a refusal; an empty `error` marks the rows that must succeed.
TEST(AgentWorktree, NamesAreMadeUsableOrRefused) {
  struct Case {
    std::string in, out, error;
  };
  // In the second row the blanks are trimmed, the inner space becomes '-', and the '-' made from
  // '!' falls at the end and is dropped, giving "my-task". In the third, the run "//" becomes a
  // single '-'.
  const std::vector<Case> cases{
      {"w1", "w1", ""},
      {"  my task!  ", "my-task", ""},
      {"a  b//c", "a-b-c", ""},
      {"v1.2_x-y", "v1.2_x-y", ""},
      {"   ", "", "the worktree name is empty"},
      {"!!!", "", "'!!!' has no usable characters for a worktree name"},
      {"a..b", "", "'a..b' is not a usable worktree name — it must not contain '..'"},
      {"../up", "", "'../up' is not a usable worktree name — it must not contain '..'"},
      {"-x", "", "'-x' is not a usable worktree name — it must not start with '-'"},
  };
  for (const auto& c : cases) {
    auto got = worktree_name(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Calls `ensure` twice with the same name but different provenance, then checks that the catalogue
// holds only the first caller's record.
TEST(AgentWorktree, CreatedOnceThenReusedWithOneProvenanceLine) {
  Repo r;
  auto made = ensure(r.root, "p1", r.repo, {"w1", std::nullopt}, ProvenanceInput{"seat:lead", "T-1", "Fix it"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->branch, "agent/w1");
  // Compared in canonical form because `ensure` returns it so; a temporary folder reached through
  // a symlink would otherwise differ.
  EXPECT_EQ(made->folder, fs::canonical(r.root / ".worktrees" / "p1" / "w1"));
  // No base was requested, so the worktree starts at HEAD of main, the second commit, which has
  // b.txt.
  EXPECT_TRUE(fs::exists(made->folder / "b.txt"));
  // The "*" pattern also matches the ignore file itself, so nothing under .worktrees shows up in
  // an enclosing repository.
  EXPECT_EQ(testing::read_file(r.root / ".worktrees" / ".gitignore"), "*\n");
  // The hook's settings file is there and kept out of commits.
  EXPECT_TRUE(fs::exists(made->folder / ".claude" / "settings.json"));
  // An untracked settings file would be listed here, so empty output shows that the exclude entry
  // written by `prepare` works.
  EXPECT_EQ(sh_agent_worktree(git_agent_worktree(made->folder) + "status --porcelain"), "");

  // A different creator is passed on purpose: if reuse appended a record, the line count below
  // would be two.
  auto again = ensure(r.root, "p1", r.repo, {"w1", std::nullopt}, ProvenanceInput{"person", std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->folder, made->folder);
  EXPECT_EQ(again->branch, "agent/w1");

  const auto lines = testing::read_lines(catalog_path(r.root));
  ASSERT_EQ(lines.size(), 1u);
  auto line = json::parse(lines[0]);
  ASSERT_TRUE(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : line->as_object()) keys.push_back(k);
  // Comparing vectors pins the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "project", "branch", "base", "createdAt", "createdBy", "task",
                                            "purpose"}));
  // The request named no base, so the recorded one comes from the repository's current branch.
  EXPECT_EQ(line->find("base")->as_string(), "main");
  EXPECT_EQ(line->find("createdBy")->as_string(), "seat:lead");
  // The catalogue is keyed by the folder's path string, the same text `ensure` stored as the
  // record's path.
  EXPECT_EQ(read_catalog(r.root).at(made->folder.string()).task, "T-1");
}

// One repository serves several cases in turn. The "old" and "kept" worktrees made early on are
// the ones the removal checks at the end work with.
TEST(AgentWorktree, BaseBranchesForeignFoldersAndRemoval) {
  Repo r;
  // From a named base: the older commit, without b.txt.
  auto from_older = ensure(r.root, "p1", r.repo, {"old", "older"}, std::nullopt);
  ASSERT_TRUE(from_older) << from_older.error();
  EXPECT_FALSE(fs::exists(from_older->folder / "b.txt"));
  EXPECT_FALSE(fs::exists(catalog_path(r.root)));  // no provenance asked for
  // An existing agent branch is checked out, not made again.
  sh_agent_worktree(git_agent_worktree(r.repo) + "branch agent/kept older");
  // The branch already points at the older commit, so b.txt must be missing although the default
  // start would be HEAD. `created` is still true, because it speaks of the worktree and not of the
  // branch.
  auto kept = ensure(r.root, "p1", r.repo, {"kept", std::nullopt}, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->created);
  EXPECT_FALSE(fs::exists(kept->folder / "b.txt"));
  // A folder that is no worktree of the repository, and a .lock name.
  fs::create_directories(r.root / ".worktrees" / "p1" / "stray");
  // The folder exists but git does not list it, so `ensure` must refuse it rather than adopt or
  // overwrite it.
  auto stray = ensure(r.root, "p1", r.repo, {"stray", std::nullopt}, std::nullopt);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), (r.root / ".worktrees" / "p1" / "stray").string() +
                               " exists but is not a worktree of this project's repository — pick another name, or "
                               "remove that folder");
  auto lock = ensure(r.root, "p1", r.repo, {"release.lock", std::nullopt}, std::nullopt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "'release.lock' cannot be a worktree name here — a branch component may not end in .lock");
  // Removal without force: a clean worktree goes, the branch stays.
  ASSERT_TRUE(remove_created(r.repo, kept->folder));
  EXPECT_FALSE(fs::exists(kept->folder));
  // `git branch --list` prints nothing for an unknown name, so any output proves the branch
  // outlived its worktree.
  EXPECT_NE(sh_agent_worktree(git_agent_worktree(r.repo) + "branch --list agent/kept"), "");
  // A worktree with changes of its own is not removed.
  testing::write_file(from_older->folder / "new.txt", "x\n");
  // The untracked new.txt is enough for git to refuse an unforced removal, and the file must still
  // be there afterwards.
  EXPECT_FALSE(remove_created(r.repo, from_older->folder));
  EXPECT_TRUE(fs::exists(from_older->folder / "new.txt"));
}

TEST(AgentWorktree, CreatorLabelsAndTaskTitles) {
  // The seat is trimmed and wins over the client. A seat of only blanks counts as none, so the
  // next line falls back to the client.
  EXPECT_EQ(creator_label("ui", std::string("  builder ")), "seat:builder");
  EXPECT_EQ(creator_label("mcp", std::string("   ")), "agent:mcp");
  EXPECT_EQ(creator_label("agent:lead1", std::nullopt), "agent:lead1");
  // The bare prefix with nothing after it is not an agent's name, so it reads as a person.
  EXPECT_EQ(creator_label("agent:", std::nullopt), "person");
  // The terminal credential's start is a tool's, whatever client it names.
  for (std::string_view client : {"ui", "cli", "unknown", "agent:"})
    EXPECT_EQ(creator_label(client, std::nullopt, true), "agent:cli") << client;
  // The terminal flag changes only what would otherwise be "person": the client "mcp" and a named
  // seat keep their own labels.
  EXPECT_EQ(creator_label("mcp", std::nullopt, true), "agent:mcp");
  EXPECT_EQ(creator_label("ui", std::string("w1"), true), "seat:w1");
  EXPECT_EQ(task_title("Goal:   Fix the login\nthen more"), "Fix the login");
  EXPECT_EQ(task_title(""), std::nullopt);
  // Of 200 characters the first 160 are kept and the ellipsis is added on top of them.
  EXPECT_EQ(task_title(std::string(200, 'x')), std::string(160, 'x') + "…");
}

}  // namespace
}  // namespace rez::agent_worktree
