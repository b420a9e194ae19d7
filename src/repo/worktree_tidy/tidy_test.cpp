// The worktree clean-up over real repositories with linked worktrees in a
// temporary folder: states, the two-step clean-up, one worktree by path,
// the held test with a real child process, and the words.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "repo/worktree_tidy/tidy.hpp"

namespace rez::worktree_tidy {
namespace {

// Runs a shell command that has to exit 0 and returns its output. A failure is recorded with
// EXPECT, so the test carries on, because gtest's ASSERT cannot be used in a function that returns
// a value.
std::string sh_tidy(const std::string& command) {
  auto r = testing::run_shell(command + " 2>&1");
  EXPECT_EQ(r.code, 0) << command << "\n" << r.out;
  return r.out;
}
// Gives the start of a git command, trailing space included, for the caller to append a
// subcommand. The name and email are passed each time so that commits work on a machine with no
// git identity set up.
std::string git_tidy(const fs::path& folder) {
  return "git -C '" + folder.string() + "' -c user.name=t -c user.email=t@t ";
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }
// An absent member and one that is not a string both give an empty text, so a comparison with a
// non-empty text fails cleanly instead of reading through null.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A repository on main with three linked worktrees: A merged and clean, B
// with an uncommitted file, C a commit ahead.
struct Repos {
  // Declared first because the paths below are built from it and members are initialised in
  // declaration order.
  testing::TempDir tmp;
  fs::path repo = tmp / "code";
  fs::path root = tmp / "projects";
  fs::path a = tmp / "wt" / "A", b = tmp / "wt" / "B", c = tmp / "wt" / "C";
  Repos() {
    fs::create_directories(root);
    sh_tidy("git init -q -b main '" + repo.string() + "'");
    testing::write_file(repo / "f.txt", "one\n");
    sh_tidy(git_tidy(repo) + "add f.txt && " + git_tidy(repo) + "commit -q -m one");
    // All three branches start at the commit "one", before main moves on. B and C therefore stay
    // behind main once A is merged, and C ends up exactly one commit ahead of it.
    for (const auto& [w, br] : {std::pair{a, "feat-a"}, {b, "feat-b"}, {c, "feat-c"}})
      sh_tidy(git_tidy(repo) + "worktree add -q -b " + br + " '" + w.string() + "'");
    testing::write_file(a / "a.txt", "a\n");
    sh_tidy(git_tidy(a) + "add a.txt && " + git_tidy(a) + "commit -q -m a");
    // A fast-forward makes no merge commit: main simply moves to the tip of feat-a, so A has
    // nothing ahead of main.
    sh_tidy(git_tidy(repo) + "merge -q --ff-only feat-a");
    testing::write_file(b / "loose.txt", "x\n");
    testing::write_file(c / "c.txt", "c\n");
    sh_tidy(git_tidy(c) + "add c.txt && " + git_tidy(c) + "commit -q -m c");
  }
  std::string canon(const fs::path& p) const { return fs::canonical(p).string(); }
};

// Finds a row by folder whatever spelling git gave the path. weakly_canonical is used because it
// accepts a folder that no longer exists, where canonical would throw. The pointer reaches into
// the answer passed in, so that answer has to outlive it; null means no such row.
const json::Value* row_of(const json::Value& states, const std::string& path) {
  for (const auto& r : member(states, "rows")->as_array())
    if (fs::weakly_canonical(text_of(r, "path")) == fs::weakly_canonical(path)) return &r;
  return nullptr;
}

// Walks the whole clean-up in the order a caller would: read the states, ask for the dry run, then
// confirm with the path the plan gave.
TEST(WorktreeTidy, StatesThenTwoStepCleanUpRemovesOnlyTheMergedOne) {
  Repos r;
  auto st = states(r.root, "p1", r.repo, true);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(text_of(*st, "base"), "main");
  const auto& rows = member(*st, "rows")->as_array();
  // The main checkout comes first, followed by the three linked worktrees.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(text_of(rows[0], "state"), "main");
  EXPECT_EQ(text_of(rows[0], "why"), "the repository's main checkout is never removed");
  struct Want {
    fs::path path;
    std::string state, why;
    bool removable;
  };
  for (const auto& w : std::vector<Want>{
           {r.a, "merged", "feat-a is merged into main and nothing is uncommitted", true},
           {r.b, "changes", "1 file is not committed", false},
           {r.c, "in-progress", "1 commit on feat-c not in main yet", false},
       }) {
    const auto* row = row_of(*st, w.path.string());
    ASSERT_TRUE(row) << w.path;
    EXPECT_EQ(text_of(*row, "state"), w.state) << w.path;
    EXPECT_EQ(text_of(*row, "why"), w.why) << w.path;
    EXPECT_EQ(member(*row, "removable")->as_bool(), w.removable) << w.path;
    EXPECT_FALSE(member(*row, "origin")) << "no maker is known";
  }
  // The counts leave out the main checkout, so they add up to 3 for 4 rows, and their keys follow
  // the order of the State enum.
  EXPECT_EQ(json::write(*member(*st, "counts")), R"({"changes":1,"merged":1,"in-progress":1})");

  const LiveContext cx = live_context(r.root, "p1");
  // The time is given as 0, so the real commit times all lie after it and C cannot turn stale
  // through age.
  auto dry = prune_dry_run(r.repo, cx, 0);
  ASSERT_TRUE(dry) << dry.error().message;
  const auto& remove = member(*member(*dry, "plan"), "remove")->as_array();
  ASSERT_EQ(remove.size(), 1u);
  const std::string a_path = text_of(remove[0], "path");
  EXPECT_EQ(fs::canonical(a_path), fs::canonical(r.a));
  // B and C are the two kept. With A to remove that makes 3 of the 4 rows, as the main checkout is
  // in neither list.
  EXPECT_EQ(member(*member(*dry, "plan"), "keep")->as_array().size(), 2u);

  // B asked for as well: it is read again and kept; a path that is no
  // worktree fails first.
  const std::string b_path = text_of(*row_of(*st, r.b.string()), "path");
  auto done = prune_confirmed(r.root, "p1", r.repo, cx, {a_path, b_path, "/nowhere"}, 0);
  ASSERT_TRUE(done) << done.error().message;
  const auto& outcome = *member(*done, "outcome");
  ASSERT_EQ(member(outcome, "removed")->as_array().size(), 1u);
  const auto& removed = member(outcome, "removed")->as_array()[0];
  EXPECT_EQ(text_of(removed, "path"), a_path);
  // The confirmed run deletes the merged branch as well as the folder; the empty branch listing at
  // the end of the test checks this against git itself.
  EXPECT_TRUE(member(removed, "branchDeleted")->as_bool());
  EXPECT_EQ(json::write(*member(outcome, "failed")),
            R"([{"path":"/nowhere","why":"it is no longer a worktree of this repository"}])");
  EXPECT_EQ(member(outcome, "kept")->as_array().size(), 1u);
  EXPECT_FALSE(fs::exists(r.a));
  EXPECT_TRUE(fs::exists(r.b));
  EXPECT_EQ(sh_tidy(git_tidy(r.repo) + "branch --list feat-a"), "");
}

// Covers the single-worktree delete: first the refusals, then the same folders removed with force.
// The refusals can share one repository because each leaves the disk as it was.
TEST(WorktreeTidy, DeleteByPathRefusesWhatWouldLoseWorkUnlessForced) {
  Repos r;
  // Refusals, each with its kind, status and whether force helps.
  struct Case {
    std::string path;
    DeleteOptions o;
    std::string kind;
    std::uint16_t status;
    bool force_helps;
  };
  // The options read as force, then delete_branch. Force does not get past the main checkout,
  // which is refused with both set. C is clean, so what stops it is the request to delete its
  // branch, whose one commit is not in main.
  for (const auto& c : std::vector<Case>{
           {"  ", {}, "bad-path", 400, false},
           {(r.tmp / "wt").string(), {}, "not-a-worktree", 404, false},
           {r.repo.string(), {true, true}, "main-checkout", 400, false},
           {r.b.string(), {}, "dirty", 409, true},
           {r.c.string(), {false, true}, "unmerged", 409, true},
       }) {
    auto got = delete_worktree(r.root, "p1", r.repo, c.path, c.o);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().refused, c.kind) << c.path;
    EXPECT_EQ(got.error().status, c.status) << c.path;
    EXPECT_EQ(got.error().force_helps, c.force_helps) << c.path;
  }
  auto unmerged = delete_worktree(r.root, "p1", r.repo, r.c.string(), {false, true});
  EXPECT_EQ(unmerged.error().error,
            "1 commit on feat-c not in main would be lost with the branch; keep the branch, or send force to delete it "
            "with -D");
  // The branch, stat and summary are left out of the JSON when unset, and the status is not
  // written at all.
  EXPECT_EQ(json::write(json::to_value(worktree_tidy::refusal("bad-path", "x", ""))),
            R"({"refused":"bad-path","error":"x","forceHelps":false,"path":""})");

  // The stat says the same before anything is done.
  auto stat = stat_answer(r.root, "p1", r.repo, r.b.string(), false, 0);
  // One stat call answers for both ways of deleting: the plain delete would be refused as dirty,
  // while the forced one is allowed and its reason names the file that would go.
  ASSERT_TRUE(stat);
  EXPECT_EQ(text_of(*member(*stat, "delete"), "refused"), "dirty");
  EXPECT_TRUE(member(*member(*stat, "deleteForced"), "ok")->as_bool());
  EXPECT_NE(text_of(*member(*stat, "deleteForced"), "why").find("loose.txt"), std::string::npos);

  auto forced = delete_worktree(r.root, "p1", r.repo, r.b.string(), {true, false});
  ASSERT_TRUE(forced) << forced.error().error;
  EXPECT_TRUE(member(*forced, "forced")->as_bool());
  EXPECT_EQ(text_of(*forced, "lost"), "deleting it loses 1 uncommitted path (loose.txt)");
  EXPECT_FALSE(fs::exists(r.b));
  // Its branch stays: deleteBranch was not sent.
  EXPECT_NE(sh_tidy(git_tidy(r.repo) + "branch --list feat-b"), "");

  // C with its branch, forced: -D takes the unmerged branch too.
  auto c = delete_worktree(r.root, "p1", r.repo, r.c.string(), {true, true});
  // The loss is counted from C's single commit, which adds c.txt with one line: 1 file changed, 1
  // insertion.
  ASSERT_TRUE(c) << c.error().error;
  EXPECT_TRUE(member(*c, "branchDeleted")->as_bool());
  EXPECT_EQ(text_of(*c, "lost"), "deleting it loses 1 commit not in main (1 file changed, 1 insertion(+))");
}

// A squash merge puts the content of a branch on main without its commits, so ancestry alone would
// call the branch unmerged. This test follows such a branch from its reading through to its
// removal.
TEST(WorktreeTidy, SquashMergedBranchIsRemovableAndGoesWithMinusD) {
  Repos r;
  // C's two commits land on main as one squash commit of their own.
  testing::write_file(r.c / "d.txt", "d\n");
  sh_tidy(git_tidy(r.c) + "add d.txt && " + git_tidy(r.c) + "commit -q -m d");
  // git merge --squash only stages the combined change; the commit after it creates the one new
  // commit on main that carries the patch of both c and d.
  sh_tidy(git_tidy(r.repo) + "merge -q --squash feat-c && " + git_tidy(r.repo) + "commit -q -m squashed");
  const LiveContext cx = live_context(r.root, "p1");
  auto reading = read_rows(r.repo, cx);
  ASSERT_TRUE(reading) << reading.error().message;
  const WorktreeRow* c = nullptr;
  // The pointer refers to an element of reading->rows, so the reading has to stay alive and
  // unchanged while it is used.
  for (const auto& row : reading->rows)
    if (fs::canonical(row.path) == fs::canonical(r.c)) c = &row;
  ASSERT_TRUE(c);
  // Both commits still count as ahead, since neither is reachable from main; only the squash match
  // makes the row removable.
  EXPECT_EQ(c->ahead, 2u);
  ASSERT_TRUE(c->squash_match) << c->git_error.value_or("");
  EXPECT_NE(c->squash_match->find("squashed"), std::string::npos) << *c->squash_match;
  EXPECT_EQ(state_of(*c, 0), State::merged_squash);
  EXPECT_TRUE(cleanup_verdict(*c, "main").remove);
  // A ref that git cannot resolve is printed as it was given, and no ref at all selects the other
  // sentence.
  EXPECT_EQ(already_merged_note(r.repo, 1, "main", std::string("nosuchref")),
            "its 1 commit are nosuchref in main (the same patch), and merging it changes nothing");
  EXPECT_EQ(already_merged_note(r.repo, 2, "main", std::nullopt),
            "merging its 2 commits into main changes nothing: main already holds all of it");
  // Asked for with a trailing '/': the same worktree.
  auto done = prune_confirmed(r.root, "p1", r.repo, cx, {c->path + "/"}, 0);
  ASSERT_TRUE(done);
  const auto& removed = member(*member(*done, "outcome"), "removed")->as_array();
  ASSERT_EQ(removed.size(), 1u);
  // Git's plain -d turns down a branch whose commits are not reachable from where it checks, so a
  // deleted branch here means the squash match was enough to use -D.
  EXPECT_TRUE(member(removed[0], "branchDeleted")->as_bool());
}

TEST(WorktreeTidy, AFolderAnotherProcessWorksInIsHeld) {
  Repos r;
  // Nothing may hold the folder beforehand, or the positive result further down would prove
  // nothing about the child.
  EXPECT_FALSE(*held_by_program(r.a));
  const pid_t child = ::fork();
  // The child leaves only through exec or _exit, so it never runs the parent's destructors, which
  // would delete the temporary folder, nor goes on into the rest of the test.
  if (child == 0) {
    if (::chdir(r.a.c_str()) != 0) ::_exit(1);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  bool held = false;
  // The child needs a moment to change folder, so the test polls up to 100 times with 20 ms
  // between tries, about 2 seconds of waiting. A failed probe counts as not held yet.
  for (int i = 0; i < 100 && !held; ++i) {
    held = held_by_program(r.a).value_or(false);
    if (!held) ::usleep(20000);
  }
  EXPECT_TRUE(held);
  // Has to run while the child is alive. Force and branch deletion are both set to show that
  // neither overrides a held folder. The result is checked only after the child is killed and
  // reaped, so a failed ASSERT cannot leave it running.
  auto got = delete_worktree(r.root, "p1", r.repo, r.a.string(), {true, true});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().refused, "held");
  EXPECT_TRUE(fs::exists(r.a)) << "never removed by hand";
}

TEST(WorktreeTidy, SizeCountsIgnoredFilesAndStopsAtItsCap) {
  Repos r;
  // Git honours an ignore file that is not committed, so everything under out/ counts as ignored:
  // 5 files of 5 bytes each, 25 bytes in all.
  testing::write_file(r.a / ".gitignore", "out/\n");
  fs::create_directories(r.a / "out");
  for (int i = 0; i < 5; ++i) testing::write_file(r.a / "out" / ("o" + std::to_string(i)), "12345");
  auto whole = size(r.repo, r.a.string());
  ASSERT_TRUE(whole);
  EXPECT_EQ(member(*whole, "ignoredFiles")->as_uint(), 5u);
  EXPECT_EQ(member(*whole, "ignoredBytes")->as_uint(), 25u);
  EXPECT_FALSE(member(*whole, "capped")->as_bool());
  // The cappedBy member is absent, not empty, when the walk finished.
  EXPECT_FALSE(member(*whole, "cappedBy"));
  // Only the file limit is lowered, to 3, while the time limit keeps its default, so the cap that
  // is reported has to be the file one.
  auto capped = size(r.repo, r.a.string(), {3, kSizeMaxMs});
  ASSERT_TRUE(capped);
  EXPECT_EQ(member(*capped, "files")->as_uint(), 3u);
  EXPECT_EQ(text_of(*capped, "cappedBy"), "files");
  auto missing = size(r.repo, (r.tmp / "elsewhere").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, "'" + (r.tmp / "elsewhere").string() + "' is not a worktree of this project's repository");
  EXPECT_TRUE(size(r.repo, r.repo.string())) << "the main checkout is measured too";
}

TEST(WorktreeTidy, AGoneFolderIsKeptAndADetachedBaseMeasuresNothing) {
  Repos r;
  // The folder is deleted behind git's back. Git keeps its own record of the worktree, which is
  // why C still has a row and is reported as missing.
  fs::remove_all(r.c);
  auto st = states(r.root, "p1", r.repo, true);
  ASSERT_TRUE(st) << st.error().message;
  const auto* c = row_of(*st, r.c.string());
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(*c, "state"), "missing");
  EXPECT_EQ(text_of(*c, "word"), "folder gone");
  EXPECT_FALSE(member(*c, "removable")->as_bool());
  // Force does not help here either: a worktree whose folder is gone is refused, even with both
  // options set.
  auto gone = delete_worktree(r.root, "p1", r.repo, r.c.string(), {true, true});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().refused, "folder-missing");
  EXPECT_NE(sh_tidy(git_tidy(r.repo) + "worktree list"), "") << "git's record is left for `git worktree prune`";

  // Without a branch on the main checkout there is nothing to measure against, so the whole answer
  // fails instead of returning rows without a verdict.
  sh_tidy(git_tidy(r.repo) + "checkout -q --detach");
  auto detached = states(r.root, "p1", r.repo, true);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message,
            "the project's checkout (" + r.repo.string() +
                ") is on a detached HEAD, so there is no base branch to say what is merged; check out a branch there");
}

TEST(WorktreeTidy, StateRulesInOrder) {
  // Starts each case from a row with an existing folder and a branch, with no commits ahead, no
  // dirty files and no commit time, so a case states only what it changes.
  auto row = [](auto f) {
    WorktreeRow r;
    r.folder_exists = true;
    r.branch = "b";
    f(r);
    return r;
  };
  // A fixed clock keeps the ages exact. 259201 seconds is three days and one second, which is
  // stale; two days is 172800 seconds, which is still in progress.
  const std::int64_t now = 1'000'000;
  struct Case {
    WorktreeRow row;
    State want;
  };
  // Several rows meet more than one rule, to pin which comes first: main wins over a missing
  // folder, missing over live, and live over uncommitted files. The fresh row's commit is a
  // million seconds old, yet it is not stale because nothing is ahead. A row with a commit ahead
  // but no commit time is in progress.
  for (const auto& c : std::vector<Case>{
           {row([](auto& r) { r.is_main = true; r.folder_exists = false; }), State::main},
           {row([](auto& r) { r.owned_by_project = "p2"; }), State::main},
           {row([](auto& r) { r.folder_exists = false; r.live = "a terminal"; }), State::missing},
           {row([](auto& r) { r.live = "a terminal"; r.dirty = 2; }), State::working},
           {row([](auto& r) { r.git_error = "status: x"; }), State::unknown},
           {row([](auto& r) { r.dirty = 1; }), State::changes},
           {row([](auto& r) { r.own_commits = r.all_merged = true; }), State::merged},
           {row([](auto& r) { r.ahead = 2; r.squash_match = "s"; }), State::merged_squash},
           {row([](auto& r) { r.ahead = 2; r.ready = true; }), State::ready},
           {row([](auto& r) { r.last_commit = 0; }), State::fresh},
           {row([&](auto& r) { r.ahead = 1; r.last_commit = now - 259201; }), State::stale},
           {row([&](auto& r) { r.ahead = 1; r.last_commit = now - 2 * 86400; }), State::in_progress},
           {row([](auto& r) { r.ahead = 1; }), State::in_progress},
       })
    EXPECT_EQ(state_name(state_of(c.row, now)), state_name(c.want));
}

// Pins the exact wording of the texts built without a repository, along with the small rules that
// name a worktree's maker.
TEST(WorktreeTidy, Words) {
  git::WorktreeStat held;
  held.base = "main";
  held.ahead = 3;
  EXPECT_EQ(lost_text(held, std::string("feature"), "main", false),
            "deleting it loses nothing main does not have; its 3 commits not in main stay on the branch feature");
  // The same 3 commits count as lost once the branch goes too; above they survive on it.
  EXPECT_EQ(lost_text(held, std::string("feature"), "main", true), "deleting it loses 3 commits not in main");
  EXPECT_EQ(lost_text(std::nullopt, std::nullopt, "main", false), "git could not say what it holds");
  held.ahead = 1;
  // Entries have the form of git's short status: two status characters, a space, then the path.
  // The text shows only the path.
  held.dirty = {"?? a.txt", " M b.txt"};
  held.dirty_count = 2;
  // With no branch to stay on, the commit counts as lost although branch_goes is false.
  EXPECT_EQ(lost_text(held, std::nullopt, "main", false),
            "deleting it loses 2 uncommitted paths (a.txt, b.txt) and 1 commit not in main");
  EXPECT_EQ(stat_summary(held), "1 commit ahead of main; 2 uncommitted paths");

  struct Label {
    std::string by, label;
  };
  // A text of no known form, such as "other", becomes its own label.
  for (const auto& l : std::vector<Label>{{"person", "you"},
                                          {"agent:mcp", "an agent (mcp)"},
                                          {"seat:reviewer", "agent seat 'reviewer'"},
                                          {"orch:n1", "orchestration node 'n1'"},
                                          {"other", "other"}})
    EXPECT_EQ(origin_of(l.by, "recorded", "x").label, l.label);
  // The word orch with no node after it names nobody and falls back to the person, whereas lead:x
  // gives the seat x.
  EXPECT_EQ(created_by(std::string("orch"), std::nullopt), "person");
  EXPECT_EQ(created_by(std::string("lead:x"), std::nullopt), "seat:x");
  EXPECT_EQ(created_by(std::nullopt, std::string("s1")), "seat:s1");
  const auto jobs = [](std::string_view id) -> std::optional<OrchJob> {
    if (id == "orc-1") return OrchJob{"n1", std::string("job task")};
    return std::nullopt;
  };
  EXPECT_EQ(requester("orc-1", std::string("t"), std::nullopt, jobs).by, "orch:n1");
  EXPECT_EQ(requester("orc-1", std::string("t"), std::nullopt, jobs).task, "job task");
  EXPECT_EQ(requester("orc-7", std::string("t"), std::nullopt, jobs).by, "seat:orc-7");
  EXPECT_EQ(requester("orc-7", std::string("t"), std::nullopt, jobs).task, "t");
  // 200 characters are cut to 160 and the ellipsis is added after them, so the result is 161
  // characters long.
  EXPECT_EQ(first_line(std::string(200, 'x')), std::string(160, 'x') + "\u2026");
  EXPECT_EQ(path_keys({"/a/", "/a", "/b"}).size(), 2u);
}

// The catalogue's lines: each read as a record, the bad ones passed over, the
// later line for a folder the one that counts, carriage returns and blank
// lines no matter.
TEST(WorktreeTidy, CatalogueLinesReadOneByOne) {
  testing::RecordCases cases;
  cases.add<Provenance>("Provenance");
  EXPECT_GE(cases.run("src/repo/worktree_tidy/testdata/records.txt"), 10);
  testing::TempDir t;
  testing::write_file(catalog_path(t.path()),
                      "{\"path\":\"/w/a\",\"createdAt\":1,\"createdBy\":\"person\"}\r\n\r\n"
                      "{\"path\":\"/w/b\",\"createdAt\":2}\r\n"
                      "{\"path\":\"/w/a/\",\"createdAt\":3,\"createdBy\":\"seat:s\",\"task\":\"t\"}\n"
                      "{\"path\":\"/w/c\",\"createdAt\":4,\"createdBy\":\"agent:mcp\"}");
  const auto catalog = read_catalog(t.path());
  // Two folders remain from four records. The line for /w/b has no createdBy and is dropped, and
  // /w/a/ replaces the earlier /w/a because the trailing slash is not part of the key. The last
  // line counts although no newline ends it.
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.at("/w/a").created_by, "seat:s");
  EXPECT_EQ(catalog.at("/w/a").task, "t");
  EXPECT_EQ(catalog.at("/w/c").created_at, 4);
}

TEST(WorktreeTidy, OriginsFromTheCatalogueThenTheBranchName) {
  testing::TempDir tmp;
  Provenance rec;
  rec.path = "/w/x";
  rec.branch = "feature-a";
  rec.created_by = "person";
  rec.task = "t1";
  ASSERT_TRUE(append_provenance(tmp.path(), rec));
  const auto catalog = read_catalog(tmp.path());
  // Looked up with a trailing slash, the path still finds the record. A creation time of 0 is
  // written out like any other, while the unset base and purpose are omitted.
  auto recorded = origin_recorded("/w/x/", std::string("feature-a"), catalog, {});
  ASSERT_TRUE(recorded);
  EXPECT_EQ(json::write(json::to_value(*recorded)),
            R"({"createdBy":"person","label":"you","source":"recorded","sourceLabel":"recorded when REZ made it","createdAt":0,"task":"t1"})");
  // Another branch at the same path: the record is an earlier worktree's.
  EXPECT_FALSE(origin_recorded("/w/x", std::string("feature-b"), catalog, {}));
  // There is no record for /w/y, so the branch name decides: agent/reviewer gives the seat
  // reviewer. The bare prefix agent/ names nobody and gives no origin.
  auto named = origin_recorded("/w/y", std::string("agent/reviewer"), catalog, {});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->created_by, "seat:reviewer");
  EXPECT_EQ(named->source, "branch");
  EXPECT_FALSE(origin_recorded("/w/y", std::string("agent/"), catalog, {}));
}


TEST(WorktreeTidy, OriginsFromTheNewestRecordedRunForRowsLeft) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "w/a/src");
  fs::create_directories(tmp / "w/b");
  fs::create_directories(tmp / "w/ab");
  // Listed newest first, as the function expects. The run in w/a/src counts for w/a because it
  // lies below it. For w/b the newest run has no maker, and that ends the search: the older run
  // with a known seat is not used in its place.
  const std::vector<RecentRun> runs = {
      {tmp / "w/a/src", "seat:newer", std::string("main"), std::string("t9")},
      {tmp / "w/a", "seat:older", std::nullopt, std::nullopt},
      {tmp / "w/b", "", std::nullopt, std::nullopt},
      {tmp / "w/b", "seat:under-an-unresolved", std::nullopt, std::nullopt},
  };
  auto newest = origin_from_runs((tmp / "w/a").string(), runs);
  ASSERT_TRUE(newest);
  EXPECT_EQ(json::write(json::to_value(*newest)),
            R"({"createdBy":"seat:newer","label":"agent seat 'newer'","source":"work-record",)"
            R"("sourceLabel":"the newest recorded run in it","base":"main","task":"t9"})");
  EXPECT_FALSE(origin_from_runs((tmp / "w/b").string(), runs)) << "the newest run's agent does not resolve";
  EXPECT_FALSE(origin_from_runs((tmp / "w/ab").string(), runs)) << "whole components only";

  // The rows: the main checkout never, a branch name before any run, the
  // runs read once and only for rows left.
  std::vector<StateRow> rows(4);
  rows[0].path = (tmp / "w/a").string();
  rows[0].is_main = true;
  rows[1].path = (tmp / "w/a").string();
  rows[2].path = (tmp / "w/ab").string();
  rows[2].branch = "agent/builder";
  rows[3].path = (tmp / "w/ab").string();
  int reads = 0;
  fill_origins(rows, {}, {}, [&] {
    ++reads;
    return runs;
  });
  // Rows 1 and 3 are both left without an origin by the first pass, yet the runs are fetched once
  // for the two of them.
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(rows[0].origin);
  ASSERT_TRUE(rows[1].origin);
  EXPECT_EQ(rows[1].origin->source, "work-record");
  ASSERT_TRUE(rows[2].origin);
  EXPECT_EQ(rows[2].origin->source, "branch");
  // No run took place in w/ab; a plain text prefix test would wrongly have given it the runs of
  // w/a.
  EXPECT_FALSE(rows[3].origin);
  std::vector<StateRow> named(1);
  named[0].path = (tmp / "w/ab").string();
  named[0].branch = "agent/builder";
  fill_origins(named, {}, {}, [&] {
    ++reads;
    return runs;
  });
  // The counter still holds the 1 from the first call, so this second call fetched nothing.
  EXPECT_EQ(reads, 1) << "nothing left: the runs are not read";
}

}  // namespace
}  // namespace rez::worktree_tidy
