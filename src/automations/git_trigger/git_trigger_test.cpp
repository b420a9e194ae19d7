// The git trigger's matching table, and its watcher on a real repository in
// a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "automations/git_trigger/git_trigger.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace rez::git_trigger {
namespace {

// Builds the move of one branch to the tip "b2". Passing a remote changes the kind and the ref
// prefix together: branch("main", "a1", "origin") is a RemoteBranch at refs/remotes/origin/main
// whose name is still "main". No `before` stands for a branch that was not there at the last look.
refs::RefMove branch(std::string name, std::optional<std::string> before, std::optional<std::string> remote = {}) {
  refs::RefMove m;
  m.kind = remote ? refs::RefKind::RemoteBranch : refs::RefKind::Branch;
  m.ref = remote ? "refs/remotes/" + *remote + "/" + name : "refs/heads/" + name;
  // The moves come after `ref` is put together, because that line still reads both `name` and
  // `remote`.
  m.name = std::move(name);
  m.remote = std::move(remote);
  m.before = std::move(before);
  m.after = "b2";
  return m;
}

TEST(GitTriggerMatch, BranchesTagsAndPaths) {
  const GitTrigger push = read_trigger(*json::parse(R"({"kind":"git","events":["push"],"branch":"main"})"));
  auto m = match(push, branch("main", "a1"), false, std::vector<std::string>{"x"}, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->slot_key, "git:push:refs/heads/main:a1:b2");
  // Without an earlier tip the key carries "-" in its place, so the key keeps its five parts.
  EXPECT_EQ(match(push, branch("main", std::nullopt), false, {}, 1)->slot_key, "git:push:refs/heads/main:-:b2");
  EXPECT_FALSE(match(push, branch("main", std::nullopt), false, {}, 0));  // a new branch with no new commits
  EXPECT_FALSE(match(push, branch("dev", "a1"), false, {}, 1));
  // The trigger names no remote, so it reads as "local", and the same branch name on origin does
  // not match.
  EXPECT_FALSE(match(push, branch("main", "a1", "origin"), false, {}, 1));
  // The "*" covers branch names only; the remote must still be the one named, so upstream is
  // refused below.
  const GitTrigger origin = read_trigger(*json::parse(R"({"events":["push"],"branch":"*","remote":"origin"})"));
  EXPECT_TRUE(match(origin, branch("main", "a1", "origin"), false, {}, 1));
  EXPECT_FALSE(match(origin, branch("main", "a1", "upstream"), false, {}, 1));
  // The two names differ only in their last character. "agent/au-" with eight hex digits is left
  // out even under "*", while the "g" in the next name breaks that form and it matches. Neither
  // trigger lists events, so a push must be among the defaults.
  EXPECT_FALSE(match(read_trigger(*json::parse(R"({"branch":"*"})")), branch("agent/au-1f2e3d4c", "a"), false, {}, 1));
  EXPECT_TRUE(match(read_trigger(*json::parse(R"({"branch":"*"})")), branch("agent/au-1f2e3d4g", "a"), false, {}, 1));

  const GitTrigger both = read_trigger(*json::parse(R"({"events":["push","merge"],"branch":"*"})"));
  // A trigger that listens to both words reports a merging tip as "merge". One that lists only
  // "push" still gets the same move, as "push", so a merge is not lost to it.
  EXPECT_EQ(match(both, branch("main", "a"), true, {}, 2)->event, "merge");
  EXPECT_EQ(match(push, branch("main", "a"), true, {}, 2)->event, "push");

  // With a path filter one changed file has to match. Unknown files (nullopt) count as no match,
  // whereas the triggers without paths above accept them.
  const GitTrigger paths = read_trigger(*json::parse(R"({"events":["push"],"branch":"*","paths":["src/*"]})"));
  EXPECT_FALSE(match(paths, branch("main", "a"), false, std::vector<std::string>{"README.md"}, 1));
  EXPECT_TRUE(match(paths, branch("main", "a"), false, std::vector<std::string>{"src/a.c"}, 1));
  EXPECT_FALSE(match(paths, branch("main", "a"), false, std::nullopt, 1));

  // `before` stays empty, which makes this a new tag. The count of new commits is 0 throughout,
  // and unlike for a new branch that does not hold a tag back.
  refs::RefMove tag;
  tag.kind = refs::RefKind::Tag;
  tag.ref = "refs/tags/v1";
  tag.name = "v1";
  tag.after = "t1";
  EXPECT_TRUE(match(read_trigger(*json::parse(R"({"events":["tag"],"branch":"v*"})")), tag, false, {}, 0));
  EXPECT_FALSE(match(read_trigger(*json::parse(R"({"events":["tag"],"branch":"x*"})")), tag, false, {}, 0));
  // The pattern "x*" refused v1 when "tag" was the only event, but here, with "push" listed too,
  // the same pattern does not filter the tag.
  EXPECT_TRUE(match(read_trigger(*json::parse(R"({"events":["push","tag"],"branch":"x*"})")), tag, false, {}, 0));
  // With an earlier tip the tag was moved, not created, and that starts nothing even under "*".
  tag.before = "t0";
  EXPECT_FALSE(match(read_trigger(*json::parse(R"({"events":["tag"],"branch":"*"})")), tag, false, {}, 0));
}

// Runs one git command in `repo` and returns its output. The global configuration is switched off
// so that the user's own settings cannot change the result, which is why name and email are given
// on the command line. The folder is quoted and may hold spaces; `args` goes to the shell as it
// is, so the caller does its own quoting.
std::string git(const fs::path& repo, const std::string& args) {
  const auto r = testing::run_shell("cd '" + repo.string() +
                                    "' && GIT_CONFIG_GLOBAL=/dev/null git -c user.name=Ann -c user.email=a@x " + args);
  EXPECT_EQ(r.code, 0) << args << r.err;
  // Trailing newlines go, so that the output of rev-parse compares equal to the hash in a payload.
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(GitTriggerMatch, RegistrationsOfOneRepositoryByItsParts) {
  struct Reg {
    fs::path key;
    int n = 0;
  };
  // `n` differs for each registration, so a copy handed out under the wrong id would be noticed.
  // The map orders by id, which is why auto_a comes before auto_b in the results although it is
  // listed second.
  const std::map<std::string, Reg, std::less<>> regs = {
      {"auto_b", {"/r/one/.git", 1}}, {"auto_a", {"/r/one/.git", 2}}, {"auto_c", {"/r/two/.git", 3}},
      {"auto_d", {"/r//one/.git", 4}}, {"auto_e", {"/r/one/.git/", 5}}};
  struct Case {
    fs::path repo;
    std::vector<std::string> want;
  } cases[] = {
      {"/r/one/.git", {"auto_a", "auto_b", "auto_d"}},  // a doubled separator is the same path
      {"/r/two/.git", {"auto_c"}},
      {"/r/one/.git/", {"auto_e"}},  // a trailing separator adds an empty part
      {"/r/three/.git", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& [id, r] : registrations_for_repo(regs, c.repo)) {
      got.push_back(id);
      EXPECT_EQ(r.n, regs.at(id).n);
    }
    EXPECT_EQ(got, c.want) << c.repo;
  }
}

TEST(GitTriggerWatcher, ACommitOnMainStartsOneRunAndAPokeIsHeard) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  // Naming the branch keeps the test independent of git's default branch name, since the trigger
  // below watches "main".
  git(repo, "init -q -b main");
  // The branch needs a tip before the watcher starts, so that the second commit is a move of a
  // known branch.
  git(repo, "commit -q --allow-empty -m first");
  register_kind();
  auto source = trigger_sources::source_for("git");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  // The lambda holds `repo` by reference, so the source has to be stopped before the test returns.
  inbox->repository_of = [&](std::string_view) -> std::optional<fs::path> { return repo; };
  automations::AutomationEntry e;
  e.id = "auto_git001";
  e.project = "p1";
  e.document = *json::parse(R"({"trigger":{"kind":"git","events":["push"],"branch":"main"}})");
  EXPECT_FALSE(poke(repo, std::chrono::milliseconds(0)));
  ASSERT_TRUE(source->start(e, inbox));
  // Leaves the watcher time for its first look. Refs found then count as already there, so a
  // commit made too early would start nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The poke comes before the commit, so it only shows that a watcher hears it. The run may come
  // from the regular look every 2 seconds, which fits into the 5-second wait.
  EXPECT_TRUE(poke(repo, std::chrono::milliseconds(0)));
  testing::write_file(repo / "a.txt", "a");
  git(repo, "add a.txt");
  git(repo, "commit -q -m second");
  const std::string sha = git(repo, "rev-parse HEAD");
  auto got = inbox->wait_starts(1, std::chrono::seconds(5));
  // Stopping comes before the assertions, because a failed ASSERT leaves the test at once.
  source->stop(e);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.find("after")->as_string(), sha);
  EXPECT_EQ(got[0].payload.find("event")->as_string(), "push");
  ASSERT_EQ(got[0].payload.find("commits")->as_array().size(), 1u);
  EXPECT_EQ(got[0].payload.find("files")->as_array()[0].as_string(), "a.txt");
}

TEST(GitTriggerWatcher, RefusalsWorktreesAndTagsAlreadyThere) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "a repo";
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  git(repo, "init -q -b main");
  git(repo, "commit -q --allow-empty -m first");
  git(repo, "tag v0");
  // The path is relative to the repository, as the helper changes into it first. The worktree gets
  // its own branch but shares the common git folder.
  git(repo, "worktree add -q ../wt -b side");
  const fs::path worktree = dir.path() / "wt";
  register_kind();
  auto source = trigger_sources::source_for("git");
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  // p1 and p2 are two folders of one repository, p3 is a folder without git, and p9, asked for
  // below, is absent on purpose.
  std::map<std::string, fs::path, std::less<>> folders{{"p1", repo}, {"p2", worktree}, {"p3", plain}};
  inbox->repository_of = [&](std::string_view p) -> std::optional<fs::path> {
    auto it = folders.find(p);
    return it == folders.end() ? std::nullopt : std::optional<fs::path>(it->second);
  };
  auto entry = [](std::string id, std::optional<std::string> project, const std::string& trigger) {
    automations::AutomationEntry e;
    e.id = std::move(id);
    e.project = std::move(project);
    e.document = *json::parse(R"({"trigger":)" + trigger + "}");
    return e;
  };
  const std::string tags = R"({"kind":"git","events":["tag","push"],"branch":"*"})";
  struct Refusal {
    std::optional<std::string> project;
    std::string trigger, sentence;
  };
  const Refusal refusals[] = {
      {"p1", R"({"kind":"schedule"})", "this is not a git trigger"},
      {std::nullopt, tags,
       "a git trigger watches a project's repository, and this automation belongs to no project: make it a project's "
       "automation"},
      {"p9", tags, "project 'p9' has no repository folder to watch; set its repository in the Git tab"},
      {"p3", tags, plain.string() + " is not a git repository \u2014 there is no .git in it. Run `git init` there first."},
  };
  // The full sentence is compared, including the project id or folder it names. ASSERT guards the
  // read of error(), which needs a failed result.
  for (const auto& r : refusals) {
    auto st = source->start(entry("auto_gitbad", r.project, r.trigger), inbox);
    ASSERT_FALSE(st) << r.sentence;
    EXPECT_EQ(st.error().message, r.sentence);
  }

  // The checkout and its worktree share one watcher; refs already there
  // start nothing, a new tag in the worktree does.
  const auto main_auto = entry("auto_gitmain", "p1", tags);
  const auto wt_auto = entry("auto_gitwt", "p2", tags);
  ASSERT_TRUE(source->start(main_auto, inbox));
  ASSERT_TRUE(source->start(wt_auto, inbox));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(poke(worktree, std::chrono::milliseconds(0))) << "the worktree's watcher is its repository's";
  // Tags belong to the common git folder, so one made in the worktree reaches the automations of
  // both projects.
  git(worktree, "tag v1");
  auto got = inbox->wait_starts(2, std::chrono::seconds(10) * testing::kTimeScale);
  // The wait ends once two starts are in. The extra pause and the second collection let a surplus
  // start, such as one for the old tag v0, show up in the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& r : inbox->take_starts()) got.push_back(std::move(r));
  source->stop(main_auto);
  source->stop(wt_auto);
  std::vector<std::string> fired;
  for (const auto& r : got) fired.push_back(r.automation_id + " " + r.payload.find("tag")->as_string());
  // The order in which the two automations fire is not fixed, so the list is sorted before
  // comparing.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"auto_gitmain v1", "auto_gitwt v1"}));
  EXPECT_EQ(source->health(main_auto)->last_error, std::nullopt);
}

}  // namespace
}  // namespace rez::git_trigger
