// The step form of the automatic checkpoint over real repositories: which
// rule stops it, what its commit holds, and the message and trailer.
#include "project/collections/task_checkpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace {

namespace fs = std::filesystem;
using rez::json::Value;

// One throwaway setup per test: a store folder for project files and beside it a git checkout with
// one commit, "init", holding a/x.txt and b/y.txt. The temp folder member has to stay declared
// first, since members are initialised in order and both paths are built from it.
struct Repo {
  rez::testing::TempDir d;
  fs::path root = d / "root", repo = d / "repo";
  // Runs a command inside the checkout. A non-zero exit marks the test failed but lets it go on,
  // and the output is trimmed so that a printed commit id or subject compares equal without its
  // line end.
  std::string sh(const std::string& cmd) {
    auto r = rez::testing::run_shell("cd '" + repo.string() + "' && " + cmd);
    EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
    return std::string(rez::text::trim(r.out));
  }
  Repo() {
    fs::create_directories(repo);
    rez::testing::write_file(repo / "a/x.txt", "0\n");
    rez::testing::write_file(repo / "b/y.txt", "0\n");
    // The first commit passes its identity on the command line because the checkout has none yet;
    // the next line stores one, which the no-identity test later unsets.
    sh("git init -q && git -c user.email=t@t -c user.name=t add -A && git -c user.email=t@t -c user.name=t commit -qm init");
    sh("git config user.email t@t && git config user.name t");
  }
  // The extra text is spliced in behind the title, inside "meta", so it must be empty or start
  // with a comma, as repo_member() does.
  void project(const std::string& meta_extra) {
    rez::testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"p1")" + meta_extra + "}}");
  }
  std::string repo_member() const { return R"(,"repo":")" + repo.string() + R"(")"; }
};

// Folds a member into one comparable text, so that a table row can expect a null as "(null)" and
// tell it from a missing key. A value that is neither text nor null also reads as "(absent)".
std::string text_at_checkpoint(const Value& v, const char* key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string(m && m->is_null() ? "(null)" : "(absent)");
}

TEST(StepCheckpoint, TheRulesStopItInOrderAndOnlyTheExactWordOffIsOff) {
  struct Case {
    const char* what;
    bool with_repo;
    std::string extra;
    std::string skipped, because, push;
  } cases[] = {
      {"auto-commit off before the repository", false, R"(,"autoCommit":"off")", "auto-commit-off",
       "this project's auto-commit is off", "off"},
      {"no repository", false, "", "no-repository", "this project has no code repository", "none"},
      {"a relative repository", false, R"(,"repo":"rel/repo")", "no-repository", "this project has no code repository",
       "none"},
      {"Off in capitals commits", true, R"(,"autoCommit":"Off")", "(null)", "(null)", "local"},
      {"a padded off commits", true, R"(,"autoCommit":" off")", "(null)", "(null)", "local"},
      {"a word that is no mode commits", true, R"(,"autoCommit":"sometimes")", "(null)", "(null)", "local"},
      {"step commits", true, R"(,"autoCommit":"step")", "(null)", "(null)", "local"},
  };
  // Each row gets its own checkout, since a row that commits moves HEAD. The first row has
  // auto-commit off and no repository as well, so its "auto-commit-off" shows which rule is asked
  // first.
  for (const auto& c : cases) {
    Repo r;
    r.project((c.with_repo ? r.repo_member() : "") + c.extra);
    // A tracked file is changed in each row, so a skip can't come from an empty working tree.
    rez::testing::write_file(r.repo / "a/x.txt", "1\n");
    const Value got = rez::tasks::step(r.root, "p1", {"subject", std::nullopt, std::nullopt});
    EXPECT_EQ(text_at_checkpoint(got, "skipped"), c.skipped) << c.what << ": " << rez::json::write(got);
    EXPECT_EQ(text_at_checkpoint(got, "skippedBecause"), c.because) << c.what;
    EXPECT_EQ(text_at_checkpoint(got, "push"), c.push) << c.what;
    EXPECT_EQ(*got.find("committed"), Value(c.skipped == "(null)")) << c.what;
    // Every key, in order, absent values null.
    ASSERT_TRUE(got.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.as_object()) keys.push_back(k);
    const std::vector<std::string> want{"committed", "sha", "skipped", "skippedBecause", "leftOut", "push", "error"};
    EXPECT_EQ(keys, want) << c.what;
    // A row that commits must report the very commit HEAD now points at; a skipped row must leave
    // "init" as the only commit.
    if (c.skipped == "(null)") EXPECT_EQ(text_at_checkpoint(got, "sha"), r.sh("git rev-parse HEAD")) << c.what;
    else EXPECT_EQ(r.sh("git log --format=%s"), "init") << c.what;
  }
  // This store holds no project file at all, so the id finds nothing and the outcome is still a
  // full answer, not a failure.
  Repo r;
  const Value none = rez::tasks::step(r.root, "nope", {"s", std::nullopt, std::nullopt});
  EXPECT_EQ(text_at_checkpoint(none, "skipped"), "no-project");
  EXPECT_EQ(text_at_checkpoint(none, "push"), "none");
  EXPECT_NE(text_at_checkpoint(none, "skippedBecause"), "(null)");
}

TEST(StepCheckpoint, TheScopeBoundsTheCommitAndTheMessageCarriesItsTrailer) {
  struct Case {
    const char* what;
    std::string scope;
    std::string committed_files, left_modified;
  } cases[] = {
      {"an empty scope takes every change", "", "a/x.txt\nb/y.txt\nc.txt", ""},
      {"a scope takes only its paths", R"(,"scope":["a"])", "a/x.txt", "b/y.txt"},
  };
  for (const auto& c : cases) {
    Repo r;
    r.project(r.repo_member() + c.scope);
    // Two tracked files are changed and c.txt is new, so the empty scope has to pick up untracked
    // files too.
    rez::testing::write_file(r.repo / "a/x.txt", "1\n");
    rez::testing::write_file(r.repo / "b/y.txt", "1\n");
    rez::testing::write_file(r.repo / "c.txt", "new\n");
    const Value got = rez::tasks::step(r.root, "p1", {"wf:n: Add login form", "more text", "mg:run/w/n/1"});
    // Stops the test on failure, because the checks below read HEAD and would otherwise describe
    // the "init" commit.
    ASSERT_EQ(*got.find("committed"), Value(true)) << c.what << ": " << rez::json::write(got);
    EXPECT_EQ(r.sh("git log -1 --format=%s"), "wf:n: Add login form") << c.what;
    const std::string body = r.sh("git log -1 --format=%B");
    EXPECT_NE(body.find("more text"), std::string::npos) << c.what;
    EXPECT_NE(body.find("Mossgate-Ref: mg:run/w/n/1"), std::string::npos) << c.what << ": " << body;
    EXPECT_EQ(r.sh("git show --name-only --format= HEAD"), c.committed_files) << c.what;
    // git diff leaves out untracked files. With scope ["a"], c.txt stays behind as well, yet only
    // b/y.txt is expected here.
    EXPECT_EQ(r.sh("git diff --name-only"), c.left_modified) << c.what;
  }
  // Nothing left to commit is the commit step's own reason.
  Repo r;
  // A fresh checkout with no edits since "init" gets past the project, auto-commit and repository
  // rules and stops only at the commit itself.
  r.project(r.repo_member());
  const Value got = rez::tasks::step(r.root, "p1", {"s", std::nullopt, std::nullopt});
  EXPECT_EQ(text_at_checkpoint(got, "skipped"), "nothing-to-commit") << rez::json::write(got);
  EXPECT_EQ(*got.find("committed"), Value(false));
  EXPECT_EQ(text_at_checkpoint(got, "push"), "none");
}

}  // namespace

namespace {

// A task's own file over a repository that is mid-operation, then over one
// with no identity of its own anywhere: the first is skipped before git
// commits anything, the second commits as the service.
TEST(StepCheckpoint, AnOperationInProgressSkipsAndNoIdentityCommitsAsTheService) {
  struct Case {
    const char* marker;  // below .git
    const char* kind;
    const char* sentence;
  } cases[] = {
      {"MERGE_HEAD", "merge-in-progress", "a merge is in progress"},
      {"rebase-merge/head-name", "rebase-in-progress", "a rebase is in progress"},
      {"CHERRY_PICK_HEAD", "cherry-pick-in-progress", "a cherry-pick is in progress"},
      {"REVERT_HEAD", "revert-in-progress", "a revert is in progress"},
  };
  // Evidence of kind note with a path as its ref counts as a file of the task; the last part of
  // this test commits b.txt through it.
  const std::vector<rez::v2_tasks::Evidence> evidence = {{"note", "b.txt", std::nullopt, "2027-01-01T00:00:00Z"}};
  for (const auto& c : cases) {
    Repo r;
    r.project(r.repo_member());
    rez::testing::write_file(r.repo / "b.txt", "b\n");
    const std::string head = r.sh("git rev-parse HEAD");
    // The marker file alone stands for the running operation, with no real merge or rebase behind
    // it. It holds a valid commit id, as git itself reads MERGE_HEAD.
    rez::testing::write_file(r.repo / ".git" / c.marker, head + "\n");
    const Value got = rez::tasks::run_checkpoint(r.root, "p1", {"task t1: B", std::nullopt, std::nullopt}, evidence);
    EXPECT_EQ(text_at_checkpoint(got, "skipped"), c.kind) << rez::json::write(got);
    EXPECT_EQ(text_at_checkpoint(got, "skippedBecause"), c.sentence);
    EXPECT_EQ(*got.find("committed"), Value(false));
    EXPECT_EQ(r.sh("git rev-parse HEAD"), head) << c.marker;
    // HEAD standing still isn't enough: staging b.txt before noticing the operation would change
    // the index the user is working with.
    EXPECT_EQ(r.sh("git diff --cached --name-only"), "") << "nothing staged: " << c.marker;
  }

  Repo r;
  r.project(r.repo_member());
  // Takes back the identity the constructor stored, so only the machine's global and system
  // settings could still name one.
  r.sh("git config --unset user.email && git config --unset user.name");
  rez::testing::write_file(r.repo / "b.txt", "b\n");
  rez::testing::write_file(r.repo / "a/x.txt", "not the task's\n");
  // Proves the premise before testing it: with global and system settings shut out, a plain commit
  // must fail. The --allow-empty flag rules out failure for lack of staged changes. Git can derive
  // an identity from the account and host, and in that case the test ends here.
  const auto got = rez::testing::run_shell(
      "cd '" + r.repo.string() + "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git commit --allow-empty -qm x");
  ASSERT_NE(got.code, 0) << "this repository must have no identity for the case to mean anything";
  // Set on the process itself so that git runs started inside run_checkpoint inherit it. Both are
  // unset right after the call, ahead of any check, so later tests see the machine's own settings
  // again.
  rez::env::set_process("GIT_CONFIG_GLOBAL", "/dev/null");
  rez::env::set_process("GIT_CONFIG_NOSYSTEM", "1");
  const Value done = rez::tasks::run_checkpoint(r.root, "p1", {"task t1: B", std::nullopt, std::nullopt}, evidence);
  rez::env::unset_process("GIT_CONFIG_GLOBAL");
  rez::env::unset_process("GIT_CONFIG_NOSYSTEM");
  EXPECT_EQ(*done.find("committed"), Value(true)) << rez::json::write(done);
  EXPECT_EQ(r.sh("git log -1 --format='%s|%an'"), "task t1: B|Rez Zevireru");
  // The edit to a/x.txt is absent from the commit because the evidence names b.txt alone.
  EXPECT_EQ(r.sh("git show --name-only --format= HEAD"), "b.txt");
}

}  // namespace

namespace {

// The Stop hook's turn checkpoint: only a "Stop" with a text cwd, only in a
// project checkpointed per turn whose repository is the folder's own.
TEST(TurnCheckpoint, AStopCommitsTheTurnOfTheProjectThatOwnsTheFolder) {
  Repo r;
  r.project(r.repo_member() + R"(,"autoCommit":"turn")");
  auto hook = [&](const std::string& event, const std::optional<std::string>& session, const fs::path& cwd) {
    rez::json::Object o;
    o.push_back("hook_event_name", event);
    o.push_back("cwd", cwd.string());
    if (session) o.push_back("session_id", *session);
    rez::tasks::on_stop_hook(r.root, Value(std::move(o)));
  };
  // This one edit serves both calls: it must still be uncommitted after "PostToolUse" and is then
  // what "Stop" commits.
  rez::testing::write_file(r.repo / "a/x.txt", "1\n");
  hook("PostToolUse", std::string("s1"), r.repo / "a");
  EXPECT_EQ(r.sh("git log --format=%s"), "init") << "only a stop checkpoints";
  hook("Stop", std::string("s1"), r.repo / "a");
  EXPECT_EQ(r.sh("git log -1 --format=%s"), "turn: agent session s1");
  rez::testing::write_file(r.repo / "a/x.txt", "2\n");
  // An empty session id counts as none, hence the subject without an id. The fresh edit above is
  // needed, or there would be nothing to commit.
  hook("Stop", std::string(""), r.repo);
  EXPECT_EQ(r.sh("git log -1 --format=%s"), "turn: agent finished");
  // A folder that is another repository inside the checkout is not its.
  const fs::path inner = r.repo / "inner";
  // Running git init here makes inner its own top folder, so it no longer belongs to the project's
  // repository although its path lies below it.
  fs::create_directories(inner);
  r.sh("cd inner && git init -q");
  EXPECT_FALSE(rez::tasks::turn_project_for_path(r.root, inner));
  EXPECT_FALSE(rez::tasks::turn_project_for_path(r.root, r.d / "elsewhere"));
}

TEST(TurnCheckpoint, TheDeepestScopeThatHoldsThePathWinsAndStepProjectsAreNot) {
  Repo r;
  fs::create_directories(r.repo / "a/deep");
  const std::string repo = r.repo.string();
  // The four projects share one checkout and differ only in id, mode and scope, so those alone
  // decide the owner.
  auto write = [&](const std::string& id, const std::string& extra) {
    rez::testing::write_file(r.root / id / "project.json",
                             R"({"meta":{"id":")" + id + R"(","title":"t","repo":")" + repo + "\"" + extra + "}}");
  };
  write("p1", R"(,"autoCommit":"turn","scope":["a"])");
  write("p2", R"(,"autoCommit":"turn","scope":["b","a/deep"])");
  write("p3", R"(,"autoCommit":"step")");
  write("p4", R"(,"autoCommit":"turn","scope":["b"])");
  struct Case {
    fs::path at;
    std::optional<std::string> owner;
  } cases[] = {
      {r.repo / "a/deep", "p2"}, {r.repo / "a", "p1"},
      // p2 and p4 both hold b at one component: the first listed wins.
      {r.repo / "b/y.txt", "p2"}, {r.repo, std::nullopt}};
  // a/deep lies under p1's "a" (one component) and p2's "a/deep" (two), so p2 wins. The checkout's
  // top folder lies under no scope entry, and p3, which has no scope, can't claim it because it
  // commits per step.
  for (const auto& c : cases) {
    auto got = rez::tasks::turn_project_for_path(r.root, c.at);
    EXPECT_EQ(got ? std::optional<std::string>(got->project) : std::nullopt, c.owner) << c.at;
  }
}

}  // namespace
