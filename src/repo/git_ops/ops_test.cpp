// The git operations on real repositories: the guarded runner and the
// index lock, the filtered history and comparison, reset with its preview
// and confirmation, cherry-pick, revert and the operation controls, the
// interactive rebase and its plan, and the named-branch and force pushes
// against a bare remote that a second clone pushes to.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/json/write.hpp"
#include "repo/git/status.hpp"
#include "repo/git_ops/history.hpp"
#include "repo/git_ops/remote.hpp"
#include "repo/git_ops/rewrite.hpp"
#include "repo/git_ops/runner.hpp"
#include "repo/git_ops/test_repo.hpp"

namespace rez::git_ops {
namespace {

namespace fs = std::filesystem;
using test::Repo;

// A missing key and a value that is no object both yield the same shared null, so callers can
// chain lookups without checks. It is static because the function returns a reference. A hit
// points into `v`, which therefore has to outlive the use.
const json::Value& member_of(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : none;
}
// Either integer kind is accepted, since a count may be held as signed or unsigned. Anything else,
// a missing key included, reads as -1, so a check against 0 fails when the count is absent.
std::int64_t num(const json::Value& v) {
  if (v.kind() == json::Kind::Uint) return static_cast<std::int64_t>(v.as_uint());
  return v.kind() == json::Kind::Int ? v.as_int() : -1;
}
// A string comes back bare, without JSON quotes; other kinds come back as their JSON text, so a
// mismatch prints something readable.
std::string ops_text_at(const json::Value& v, std::string_view key) {
  const auto& m = member_of(v, key);
  return m.is_string() ? m.as_string() : json::write(m);
}

// The lock file is put there by hand, so git itself refuses to add. The two ages, 10 and 61
// seconds, lie on either side of the minute at which the message changes from a git that is busy
// to one that left its lock behind.
TEST(GuardedRunner, WaitsOutALockThenNamesItByAgeAndNeverRemovesIt) {
  Repo r;
  r.commit("a.txt", "a\n", "one");
  const fs::path lock = r.path / ".git/index.lock";
  struct Case {
    int age_seconds;
    const char* begins;
  };
  for (const Case c : {Case{10, "Another git process is writing this repository right now"},
                       Case{61, "A git process left .git/index.lock behind more than a minute ago."}}) {
    rez::testing::write_file(lock, "");
    // Setting the modification time back ages the lock at once, so the test need not wait a minute
    // for the second case.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(c.age_seconds));
    rez::testing::write_file(r.path / "a.txt", "b\n");
    const auto started = std::chrono::steady_clock::now();
    auto out = run_guarded(r.path, {"add", "a.txt"}, kLocalLimit);
    // A lock that stays is a run that ended badly, not a failure to run git: the outer result
    // holds a value and only its `ok` is false.
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(out->ok);
    EXPECT_TRUE(out->text.starts_with(c.begins)) << out->text;
    // The lower bound shows that the runner gave the lock time to go away before it reported it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(lock));
  }
  // The test removes the lock itself. The same command then succeeds, which pins the two failures
  // above on the lock alone.
  fs::remove(lock);
  auto ok = run_guarded(r.path, {"add", "a.txt"}, kLocalLimit);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  // A failed run's words: its error output, or its standard output when that is blank.
  EXPECT_EQ(finish(RunOutcome{"  boom \n", false}).error().message, "boom");
  EXPECT_EQ(json::write(*finish(RunOutcome{"", true})), R"({"ok":true})");
}

// Two threads run the same slow command on one repository. If the runs could overlap, the file
// would hold two starts in a row; the strict start, end, start, end order shows that the second
// waited for the first.
TEST(GuardedRunner, RunsOnOneRepositoryNeverOverlap) {
  Repo r;
  r.commit("a.txt", "a\n", "one");
  // A git alias that records when it starts and ends, slowly.
  const fs::path marks = r.dir / "marks";
  // The leading `!` makes git hand the alias to a shell. The sleep keeps the first run open long
  // enough for the other thread to arrive in the middle of it.
  r.sh("git config alias.mark '!f() { echo start >> " + marks.string() + "; sleep 0.3; echo end >> " +
       marks.string() + "; }; f'");
  // The outcomes are dropped on purpose, as the order of lines in the marks file is the evidence.
  std::thread a([&] { (void)run_guarded(r.path, {"mark"}, kLocalLimit); });
  std::thread b([&] { (void)run_guarded(r.path, {"mark"}, kLocalLimit); });
  // Both threads must be done before the file is read, or the last lines could still be missing.
  a.join();
  b.join();
  EXPECT_EQ(rez::testing::read_file(marks), "start\nend\nstart\nend\n");
}

TEST(SmallSteps, ScriptQuoteResetModeLabelsAndCommitLists) {
  // A space is harmless inside single quotes. A single quote, a line break and a backslash are
  // refused rather than escaped.
  EXPECT_EQ(*script_quote("/tmp/a b/todo"), "'/tmp/a b/todo'");
  for (const char* bad : {"/tmp/it's/todo", "/tmp/a\nb/todo", "/tmp/a\\b/todo"})
    EXPECT_EQ(script_quote(bad).error().message, "the repository's path has a character a rebase script cannot carry")
        << bad;
  // The mode is matched exactly: `Soft` and ` hard` are refused, so neither case nor surrounding
  // blanks are forgiven.
  EXPECT_EQ(*parse_reset_mode("hard"), ResetMode::hard);
  for (const char* bad : {"Soft", " hard", ""})
    EXPECT_EQ(parse_reset_mode(bad).error().message, std::string("a reset is soft, mixed or hard, not '") + bad + "'");
  const std::pair<std::string_view, std::string_view> items[] = {{"Goal", "ship"}, {"Risk", "none"}};
  // A blank line follows each block, the last one too, so more text can be appended directly. No
  // items give an empty string.
  EXPECT_EQ(labelled_blocks(items), "Goal: ship\n\nRisk: none\n\n");
  EXPECT_EQ(labelled_blocks({}), "");

  Repo r;
  r.commit("a.txt", "a\n", "one");
  const std::string id = r.git("rev-parse HEAD");
  struct Case {
    std::vector<std::string> commits;
    const char* refusal;
  };
  // Only hashes are taken, so `main` and `HEAD~1` are refused although git could resolve them. The
  // 51 copies of one valid hash show that the limit counts the names as given, before duplicates
  // are folded. `deadbeef` has the form of a hash and fails only at the lookup.
  const Case cases[] = {
      {{}, "name at least one commit"},
      {std::vector<std::string>(51, id), "at most 50 commits at once"},
      {{"abc"}, "'abc' is not a commit hash"},
      {{"main"}, "'main' is not a commit hash"},
      {{"HEAD~1"}, "'HEAD~1' is not a commit hash"},
      {{"deadbeef"}, "'deadbeef' is not a branch, tag or commit of this repository"},
  };
  for (const auto& c : cases) EXPECT_EQ(commit_list(r.path, c.commits).error().message, c.refusal);
  // The full hash and its padded seven-character form name one commit, so the list comes back with
  // a single full hash.
  auto once = commit_list(r.path, {id, " " + id.substr(0, 7) + " "});
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, std::vector<std::string>{id});
}

TEST(History, FiltersLimitsAndRefusals) {
  Repo r;
  // 230 commits are more than the 200 a query can return, and each has its own number as message,
  // c1 to c230, for the text filters.
  r.sh("for i in $(seq 1 230); do echo $i > n.txt; git add n.txt; git commit -q -m \"c$i\"; done");
  // A failed query is recorded and counted as 0, so the checks after it still run instead of
  // reading an error as a list.
  auto history_count = [&](GitHistoryQuery q) {
    auto got = history(r.path, q);
    EXPECT_TRUE(got) << got.error().message;
    return got ? got->size() : 0u;
  };
  // The limit is clamped rather than refused: 500 comes down to 200 here, and 0 goes up to 1
  // further down.
  EXPECT_EQ(history_count({.limit = 500}), 200u);
  // The answer's text is the commits' records as written through their table.
  r.sh("git commit --allow-empty -q -m 'say \"hi\" \\ back\\slash é' && git tag -a v1 -m v1 && git tag v2");
  const GitHistoryQuery page{.limit = 3};
  // Each commit's "whenRel" is worded from the clock, so a second may turn
  // between the two reads: the text read on either side of the records must
  // match them.
  const std::string before = *history_text(r.path, page);
  const std::string records = json::write(json::Value(json::Object{{"commits", *history(r.path, page)}}));
  const std::string after = *history_text(r.path, page);
  EXPECT_TRUE(before == records || after == records) << before << "\n" << records << "\n" << after;
  EXPECT_EQ(history_count({.limit = 0}), 1);
  // A query that sets no limit gets 50 commits.
  EXPECT_EQ(history_count({}), 50u);
  // Text is matched without regard to case unless asked, so `C229` finds c229; with `matchCase`
  // the same text finds nothing.
  EXPECT_EQ(history_count({.text = "C229", .limit = 5}), 1);
  EXPECT_EQ(history_count({.text = "C229", .matchCase = true}), 0);
  // The pattern needs one digit after c22, so it matches c220 to c229, ten commits, and not c22
  // itself.
  EXPECT_EQ(history_count({.text = "c22[0-9]", .regex = true, .limit = 50}), 10u);
  EXPECT_EQ(history_count({.author = "me", .limit = 500}), 200u);  // me is the configured t@example.com
  struct Refused {
    GitHistoryQuery q;
    const char* sentence;
  };
  // Each row sets one bad field and leaves the others at their defaults, so the sentence can only
  // come from that field.
  const Refused refusals[] = {
      {{.merges = "yes"}, "merges is only|no, not 'yes'"},
      {{.branch = "-x"}, "'-x' looks like a flag, not a value — refused"},
      {{.since = std::string(65, '1')}, "the since date is too long"},
      {{.path = "../x"}, "that path is not inside the repository"},
  };
  for (const auto& c : refusals) EXPECT_EQ(history(r.path, c.q).error().message, c.sentence);
  // 64 characters is the longest since date let through; the refused row above is one longer.
  EXPECT_TRUE(history(r.path, {.since = std::string(64, '1')}));
  // Only the path: the history follows the file across a rename.
  r.sh("git mv n.txt m.txt && git commit -q -m moved");
  EXPECT_EQ(history_count({.path = "m.txt", .limit = 500}), 200u);
  // With an author given as well, the rename is not followed: only the commit that moved the file
  // knows it as m.txt, so the count drops from 200 to 1.
  EXPECT_EQ(history_count({.author = "t@example.com", .path = "m.txt", .limit = 500}), 1);
  // A repository without commits has an empty history.
  Repo empty("empty");
  auto none = history(empty.path, {});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST(History, RecentBranchesAndCompare) {
  Repo r;
  r.commit("a.txt", "1\n2\n3\n", "base");
  // feature is visited twice, gone once and then deleted, and main ends up checked out. The answer
  // may hold neither a deleted branch nor the current one, and may name feature only once.
  r.sh("git branch gone && git checkout -q -b feature && git checkout -q gone && git checkout -q main && "
       "git branch -q -D gone && git checkout -q feature && git checkout -q main");
  auto recent = recent_branches(r.path, std::nullopt);
  ASSERT_TRUE(recent) << recent.error().message;
  EXPECT_EQ(*recent, std::vector<std::string>{"feature"});
  // A limit of 0 is raised to 1, as it is for the history.
  EXPECT_EQ(recent_branches(r.path, 0)->size(), 1);

  r.sh("git checkout -q feature");
  r.commit("a.txt", "1\n2\n3\n4\n", "more");
  // The rename changes no content, and the NUL byte in bin.dat is what makes git treat that file
  // as binary. With the edit before them, feature is now three commits ahead of main.
  r.sh("git mv a.txt b.txt && git commit -q -m renamed && printf '\\000\\001' > bin.dat && git add bin.dat && "
       "git commit -q -m binary");
  auto cmp = compare(r.path, "main", "HEAD");
  ASSERT_TRUE(cmp) << cmp.error().message;
  EXPECT_EQ(num(member_of(*cmp, "headOnly")), 3);
  EXPECT_EQ(num(member_of(*cmp, "baseOnly")), 0);
  EXPECT_EQ(member_of(*cmp, "headCommits").as_array().size(), 3);
  // main has not moved since feature left it, so the merge base is main's own commit.
  EXPECT_EQ(ops_text_at(*cmp, "mergeBase"), r.git("rev-parse main"));
  // Keyed by path, so the checks do not depend on the order in which files are listed. A path that
  // is missing reads as an empty string and fails the comparison.
  std::map<std::string, std::string> files;
  for (const auto& f : member_of(*cmp, "files").as_array()) files[ops_text_at(f, "path")] = json::write(f);
  // The file entry covers the whole range, not one commit: the line added under the old name and
  // the later rename arrive as one entry, with `origPath` holding the old name. The binary file's
  // entry has no `origPath` and counts no lines.
  EXPECT_EQ(files["b.txt"], R"({"path":"b.txt","origPath":"a.txt","adds":1,"dels":0,"binary":false,"status":"R"})");
  EXPECT_EQ(files["bin.dat"], R"({"path":"bin.dat","adds":0,"dels":0,"binary":true,"status":"A"})");
  // Comparing a branch with itself is a valid question with empty lists as its answer, not an
  // error.
  auto same = compare(r.path, "main", "main");
  EXPECT_EQ(num(member_of(*same, "headOnly")), 0);
  EXPECT_TRUE(member_of(*same, "files").as_array().empty());
  rez::testing::write_file(r.path / "b.txt", "changed\n");
  // `worktree` as the second side means the files on disk. It is no commit, so the merge base is
  // null and the word itself takes the place of the hash.
  auto disk = compare(r.path, "HEAD", "worktree");
  ASSERT_TRUE(disk) << disk.error().message;
  EXPECT_TRUE(member_of(*disk, "mergeBase").is_null());
  EXPECT_EQ(ops_text_at(member_of(*disk, "head"), "hash"), "worktree");
  EXPECT_EQ(member_of(*disk, "files").as_array().size(), 1);
  EXPECT_EQ(compare(r.path, "nope", "HEAD").error().message, "'nope' is not a branch, tag or commit of this repository");
  // More files than a comparison lists.
  r.sh("mkdir many && for i in $(seq 1 2001); do echo $i > many/f$i; done && git add many && git commit -q -m many");
  // The 2001 files arrive in one commit, so comparing it with its parent lists nothing else. The
  // edit to b.txt is left uncommitted and plays no part between two commits.
  auto many = compare(r.path, "HEAD~1", "HEAD");
  ASSERT_TRUE(many) << many.error().message;
  // The list is cut at `kCompareFiles`, and the `truncated` flag tells the caller that it is not
  // the whole comparison.
  EXPECT_EQ(member_of(*many, "files").as_array().size(), kCompareFiles);
  EXPECT_TRUE(member_of(*many, "truncated").as_bool());
}

TEST(Reset, PreviewConfirmationAndTheResetItself) {
  Repo r;
  r.commit("a.txt", "a\n", "one");
  r.commit("a.txt", "b\n", "two");
  r.commit("a.txt", "c\n", "three");
  // The target is kept as a full hash because `HEAD~2` would name another commit once HEAD has
  // moved.
  const std::string target = r.git("rev-parse HEAD~2");
  rez::testing::write_file(r.path / "untracked.txt", "x\n");
  auto soft = reset_preview(r.path, "HEAD~2", ResetMode::soft);
  ASSERT_TRUE(soft) << soft.error().message;
  // Going back to the first commit leaves two and three behind. No other branch holds them yet, so
  // both also count as `onlyHere`.
  EXPECT_EQ(num(member_of(*soft, "leaving")), 2);
  EXPECT_EQ(num(member_of(*soft, "onlyHere")), 2);
  EXPECT_EQ(num(member_of(*soft, "dirtyCount")), 0);  // an untracked file is no reset's to lose
  EXPECT_FALSE(member_of(*soft, "losesWork").as_bool());
  EXPECT_EQ(ops_text_at(*soft, "toShort"), target.substr(0, 7));
  EXPECT_EQ(json::write(member_of(*soft, "commits").as_array()[0]).find(R"({"hash":)"), 0);
  auto hard = reset_preview(r.path, "HEAD~2", ResetMode::hard);
  // The target and the files are those of the soft preview, so the mode alone turns `losesWork`
  // on.
  EXPECT_TRUE(member_of(*hard, "losesWork").as_bool());
  // Resetting to HEAD itself leaves no commit behind. It counts as moving forward, and with no
  // tracked change a hard reset loses nothing.
  auto forward = reset_preview(r.path, "HEAD", ResetMode::hard);
  EXPECT_TRUE(member_of(*forward, "movesForward").as_bool());
  EXPECT_FALSE(member_of(*forward, "losesWork").as_bool());
  // The new branch holds two and three as well, so `onlyHere` falls from 2 to 0 although the reset
  // would still leave both commits.
  r.sh("git branch keep HEAD");
  EXPECT_EQ(num(member_of(*reset_preview(r.path, "HEAD~2", ResetMode::hard), "onlyHere")), 0);

  const std::string sentence = "Confirm the hard reset with the commit it goes to: " + target.substr(0, 7);
  // A short hash may happen to consist of digits only. Upper-casing then changes nothing and the
  // confirmation is right, so the last case computes its expected result instead of fixing it to
  // false.
  std::string upper = target.substr(0, 7);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::optional<std::string> confirm;
    bool passes;
  };
  // Seven characters are the least that confirm: six fail, seven pass, and the full hash passes
  // with blanks around it. One character too many fails, so a confirmation has to be a beginning
  // of the target's hash.
  const Case cases[] = {{std::nullopt, false}, {target.substr(0, 6), false}, {target.substr(0, 7), true},
                        {" " + target + " ", true},  {target + "0", false},        {upper, upper == target.substr(0, 7)}};
  for (const auto& c : cases) {
    auto ok = check_hard_confirm(r.path, "HEAD~2", c.confirm);
    EXPECT_EQ(ok.has_value(), c.passes) << c.confirm.value_or("(none)");
    if (!ok) EXPECT_EQ(ok.error().message, sentence);
  }
  // The target is resolved before the confirmation is judged, so an unknown name is reported as
  // such and not as a wrong confirmation.
  EXPECT_EQ(check_hard_confirm(r.path, "nothing", target).error().message,
            "'nothing' is not a branch, tag or commit of this repository");

  // HEAD is read before the reset, since the answer's `from` has to name the commit that was left.
  const std::string before = r.git("rev-parse HEAD");
  auto done = reset_to(r.path, "HEAD~2", ResetMode::hard);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(ops_text_at(*done, "from"), before);
  EXPECT_EQ(ops_text_at(*done, "to"), target);
  EXPECT_EQ(r.git("rev-parse HEAD"), target);
  EXPECT_EQ(rez::testing::read_file(r.path / "a.txt"), "a\n");
}

// side adds b.txt and then edits a.txt, while main edits the same line of a.txt. Picking both
// commits onto main therefore applies the first and conflicts on the second, and the open
// cherry-pick then serves to test the controls.
TEST(Sequencer, CherryPickRevertStopsAndTheOperationControls) {
  Repo r;
  r.commit("a.txt", "base\n", "base");
  r.sh("git checkout -q -b side");
  r.commit("b.txt", "b\n", "adds b");
  r.commit("a.txt", "side\n", "side edit");
  // The hashes are taken while side is checked out; after the switch to main the same HEAD
  // expressions would name other commits.
  const std::string add_b = r.git("rev-parse HEAD~1"), edit = r.git("rev-parse HEAD");
  r.sh("git checkout -q main");
  r.commit("a.txt", "main\n", "main edit");

  // Picks in order, the second stops on a conflict: the first stays applied.
  auto stopped = cherry_pick(r.path, {add_b, edit});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, OpError::Kind::conflict);
  EXPECT_TRUE(stopped.error().message.starts_with("The cherry-pick stopped: ")) << stopped.error().message;
  EXPECT_TRUE(fs::exists(r.path / "b.txt"));
  EXPECT_EQ(git::operation_in_progress(r.path), "cherry-picking");
  // While the pick is open, other operations are refused before they touch anything: a revert
  // here, and below even a mixed reset to HEAD.
  EXPECT_EQ(revert(r.path, {add_b}).error().message,
            "A cherry-pick is in progress. Finish it (continue) or give it up (abort) first.");
  EXPECT_EQ(reset_to(r.path, "HEAD", ResetMode::mixed).error().kind, OpError::Kind::conflict);

  // The action words are matched exactly, capitals included.
  EXPECT_EQ(operation(r.path, "Continue").error().message, "an operation is continue, abort or skip, not 'Continue'");
  auto still = operation(r.path, "continue");  // the conflict is not resolved
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().kind, OpError::Kind::conflict);
  // Skipping drops the conflicting commit. It was the last in the list, so the sequence ends and
  // the state is clean again.
  auto skipped = operation(r.path, "skip");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(ops_text_at(*skipped, "state"), "clean");
  EXPECT_EQ(operation(r.path, "abort").error().message, "Nothing is in progress.");

  // A merge waiting for its commit: skip is refused, continue commits it.
  r.sh("git merge -q side --no-edit || true");
  EXPECT_EQ(git::operation_in_progress(r.path), "merging");
  EXPECT_EQ(operation(r.path, "skip").error().message, "A merge cannot be skipped: continue it or abort it.");
  // Staging the file marks its conflict as resolved; git makes no merge commit while a path is
  // still unmerged.
  r.sh("echo resolved > a.txt && git add a.txt");
  auto merged = operation(r.path, "continue");
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(ops_text_at(*merged, "state"), "clean");

  // Reverting the merge needs -m 1 and no editor; reverting one commit twice counts once.
  auto undone = revert(r.path, {r.git("rev-parse HEAD")});
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(num(member_of(*undone, "reverted")), 1);
  // The revert of the merge is itself an ordinary commit with one parent, so it can be reverted
  // without choosing a parent.
  const std::string plain = r.git("rev-parse HEAD");
  // The full hash and its first eight characters name the same commit, and applying it a second
  // time would find nothing left to undo.
  auto twice = revert(r.path, {plain, plain.substr(0, 8)});
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(num(member_of(*twice, "reverted")), 1);
  // Local changes in the way: stopped, though nothing is in progress.
  rez::testing::write_file(r.path / "a.txt", "dirty\n");
  // HEAD changed a.txt, so undoing it would overwrite the dirty file, and git gives up before it
  // starts. A conflict error therefore does not prove that an operation is open; the state has to
  // be asked for separately.
  auto in_way = revert(r.path, {r.git("rev-parse HEAD")});
  ASSERT_FALSE(in_way);
  EXPECT_EQ(in_way.error().kind, OpError::Kind::conflict);
  EXPECT_EQ(git::operation_in_progress(r.path), "clean");
}

TEST(Rebase, PlanProblemsAndTheInteractiveRebase) {
  Repo r;
  r.commit("a.txt", "1\n", "first");
  r.commit("b.txt", "2\n", "second");
  r.commit("c.txt", "3\n", "third");
  r.commit("d.txt", "4\n", "fourth");
  // Full hashes are kept because the plans below name commits by hash and the rebase moves HEAD.
  const std::string root = r.git("rev-parse HEAD~3"), second = r.git("rev-parse HEAD~2"),
                    third = r.git("rev-parse HEAD~1"), fourth = r.git("rev-parse HEAD");
  // Starting at the very first commit is allowed. There is no parent to rebase onto, so `base` is
  // null and `root` is set, and the four commits come oldest first, the order in which a rebase
  // applies them.
  auto plan = rebase_plan(r.path, root);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(member_of(*plan, "base").is_null());
  EXPECT_TRUE(member_of(*plan, "root").as_bool());
  EXPECT_EQ(member_of(*plan, "commits").as_array().size(), 4u);
  EXPECT_EQ(ops_text_at(member_of(*plan, "commits").as_array()[0], "hash"), root);
  EXPECT_EQ(ops_text_at(member_of(*plan, "commits").as_array()[0], "message"), "first");
  EXPECT_TRUE(member_of(*plan, "problem").is_null());
  // The repository has no remote, so none of the commits can have been pushed.
  EXPECT_FALSE(member_of(*plan, "anyPushed").as_bool());

  using E = PlanEntryBody;
  struct Refused {
    std::vector<E> entries;
    const char* sentence;
  };
  // The range runs from second to HEAD, three commits. Several rows break more than one rule, so
  // they also fix which is reported first: the lone `Pick` leaves two commits out, yet the unknown
  // action is named. In the fixup row the dropped commit does not count as something to fold into.
  // The row naming second twice has the right number of entries and still fails.
  const Refused refusals[] = {
      {{}, "The plan is empty."},
      {{{"Pick", second, {}}}, "'Pick' is not an action (pick, reword, edit, squash, fixup, drop)."},
      {{{"reword", second, "  "}}, "A reworded commit needs its new message."},
      {{{"drop", second, {}}, {"drop", third, {}}, {"drop", fourth, {}}},
       "Every commit is dropped: that would empty the branch. Use a reset instead."},
      {{{"drop", second, {}}, {"fixup", third, {}}, {"pick", fourth, {}}},
       "The first commit that stays cannot be a squash or a fixup: there is nothing before it to fold into."},
      {{{"pick", second, {}}, {"pick", third, {}}},
       "The plan does not name exactly the commits from the starting point to HEAD: reload it."},
      {{{"pick", second, {}}, {"pick", second, {}}, {"pick", fourth, {}}}, "A commit is in the plan twice."},
      {{{"pick", "zz", {}}, {"pick", third, {}}, {"pick", fourth, {}}}, "'zz' is not a commit hash"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(rebase_interactive(r.path, second, c.entries, false).error().message, c.sentence);
  // The refusals must all have come before git rewrote anything, so HEAD is where it was.
  EXPECT_EQ(r.git("rev-parse HEAD"), fourth);

  // Reordered, one reworded, one dropped, one folded in: no editor opens.
  auto done = rebase_interactive(
      r.path, second, {{"pick", fourth, {}}, {"reword", second, std::string("  new words\0 \n", 14)}, {"fixup", third, {}}}, false);
  // The new message is built with an explicit length of 14 because a plain literal would end at
  // its NUL byte. The rebase has to cope with that byte and with the blanks around the text.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(json::write(*done), R"({"ok":true,"state":"clean","stopped":false})");
  // The log runs newest first: fourth was moved to the front, second follows under its new message
  // with third folded into it, and first lies before the range, untouched.
  EXPECT_EQ(r.git("log --format=%s -3"), "new words\nfourth\nfirst");
  EXPECT_EQ(r.git("log --format=%an -1"), "Tester");
  // The work folder lasts only as long as the rebase and is gone once it has ended cleanly.
  EXPECT_FALSE(fs::exists(rebase_dir(r.path)));

  // An edit stops; abort puts HEAD back and the work folder goes.
  const std::string head = r.git("rev-parse HEAD");
  const std::string a = r.git("rev-parse HEAD~1"), b = r.git("rev-parse HEAD");
  // Stopping at an edit is a success, not an error: the answer is ok, with `stopped` set and the
  // state still rebasing.
  auto edit = rebase_interactive(r.path, a, {{"edit", a, {}}, {"pick", b, {}}}, false);
  ASSERT_TRUE(edit) << edit.error().message;
  EXPECT_EQ(json::write(*edit), R"({"ok":true,"state":"rebasing","stopped":true})");
  EXPECT_TRUE(fs::exists(rebase_dir(r.path) / "todo"));
  // A plan asked for at a bad moment is still returned; what stands in the way is in its `problem`
  // field.
  EXPECT_EQ(ops_text_at(*rebase_plan(r.path, a), "problem"), "A rebase is in progress: finish it first.");
  auto aborted = operation(r.path, "abort");
  ASSERT_TRUE(aborted) << aborted.error().message;
  EXPECT_EQ(r.git("rev-parse HEAD"), head);
  EXPECT_FALSE(fs::exists(rebase_dir(r.path)));

  // A merge in the range, and a commit of another branch.
  r.sh("git checkout -q -b other HEAD~1 && echo o > o.txt && git add o.txt && git commit -q -m other && "
       "git checkout -q main && git merge -q --no-ff other -m merged");
  EXPECT_EQ(ops_text_at(*rebase_plan(r.path, a), "problem"),
            "The range holds 1 merge commit: an interactive rebase would flatten them. Rebase a range without merges.");
  EXPECT_EQ(ops_text_at(*rebase_plan(r.path, "other"), "problem"),
            "The range holds 1 merge commit: an interactive rebase would flatten them. Rebase a range without merges.");
  // elsewhere gets a commit of its own that main does not hold, so it cannot be the start of a
  // range ending at main's HEAD.
  r.sh("git checkout -q -b elsewhere HEAD~1 && echo e > e.txt && git add e.txt && git commit -q -m elsewhere && "
       "git checkout -q main");
  EXPECT_EQ(ops_text_at(*rebase_plan(r.path, "elsewhere"), "problem"),
            "That commit is not part of the current branch's history.");
}

// The folder's name holds a single quote, which `script_quote` refuses. The refusal has to come
// before git starts the rebase, so HEAD stays put and no operation is left open.
TEST(Rebase, APathTheScriptCannotCarryChangesNothing) {
  Repo r("it's");
  r.commit("a.txt", "1\n", "first");
  r.commit("b.txt", "2\n", "second");
  const std::string second = r.git("rev-parse HEAD");
  auto refused = rebase_interactive(r.path, second, {{"pick", second, {}}}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the repository's path has a character a rebase script cannot carry");
  EXPECT_EQ(r.git("rev-parse HEAD"), second);
  EXPECT_EQ(git::operation_in_progress(r.path), "clean");
}

// A bare remote, this clone on `work`, and a second clone that pushes too.
struct Remote {
  // Declared first because members are built in this order and destroyed in reverse: `bare` and
  // `other` take their paths from it, and the folder has to outlast them.
  rez::testing::TempDir dir;
  Repo local;
  fs::path bare, other;
  Remote() : bare(dir / "origin.git"), other(dir / "other") {
    // The bare repository's HEAD is set to main, which makes main its default branch and the one a
    // clone checks out.
    rez::testing::run_shell("git init -q --bare -b main '" + bare.string() + "'");
    local.commit("a.txt", "a\n", "one");
    // Both branches are pushed with `-u`, so each has an upstream, and the clone ends up on work.
    local.sh("git remote add origin 'file://" + bare.string() + "' && git push -q -u origin main && "
             "git checkout -q -b work && git push -q -u origin work");
    rez::testing::run_shell("git clone -q 'file://" + bare.string() + "' '" + other.string() + "'");
  }
  // The second clone fetches and pulls first, so its commit sits on the remote's current tip and
  // the plain push goes through. The names are given per command, so no identity has to be
  // configured.
  void other_pushes(const std::string& branch, const std::string& file) const {
    auto r = rez::testing::run_shell("cd '" + other.string() + "' && git -c user.name=O -c user.email=o@e fetch -q && "
                                     "git checkout -q " + branch + " && git pull -q && echo x > " + file +
                                     " && git add . && git -c user.name=O -c user.email=o@e commit -q -m other && "
                                     "git push -q origin " + branch);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // A hash is 40 characters, so the cut drops the line break after it.
  std::string remote_head(const std::string& branch) const {
    auto r = rez::testing::run_shell("git --git-dir='" + bare.string() + "' rev-parse " + branch);
    return r.out.substr(0, 40);
  }
};

TEST(Remotes, ForcePushNeedsTheLeaseTheConfirmationAndAnUnprotectedBranch) {
  Remote w;
  const auto& r = w.local;
  // Amending replaces the pushed commit with a new one, so each side has one commit the other
  // lacks: `overwrites` is 1 and a plain push would be rejected.
  r.sh("git commit -q --amend -m rewritten");
  auto look = force_push_preview(r.path, std::nullopt);
  ASSERT_TRUE(look) << look.error().message;
  EXPECT_EQ(ops_text_at(*look, "remoteRef"), "origin/work");
  EXPECT_EQ(num(member_of(*look, "overwrites")), 1);
  EXPECT_TRUE(member_of(*look, "needsForce").as_bool());
  EXPECT_TRUE(member_of(*look, "protected").is_null());
  // The commit seen in the preview is what the caller hands back as the lease.
  const std::string seen = ops_text_at(*look, "remoteSha");
  EXPECT_EQ(seen, w.remote_head("work"));

  // The confirmation is compared with its case, so `Origin/work` is refused.
  EXPECT_EQ(force_push(r.path, std::nullopt, seen, "Origin/work").error().message,
            "Type origin/work to confirm: that is the branch on the remote that gets overwritten.");
  // Blanks around the confirmation are forgiven, so this call gets past it and fails on the lease,
  // which is one character short.
  EXPECT_EQ(force_push(r.path, std::nullopt, seen.substr(0, 39), " origin/work ").error().message,
            "Look at the remote branch first: the push needs the commit it was at when you looked.");
  // Someone pushed since the look: the lease holds and nothing is overwritten.
  w.other_pushes("work", "o.txt");
  const std::string theirs = w.remote_head("work");
  auto moved = force_push(r.path, std::nullopt, seen, "origin/work");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, OpError::Kind::conflict);
  EXPECT_EQ(moved.error().message,
            "The remote branch moved since you looked at it, so nothing was overwritten. Look again.");
  EXPECT_EQ(w.remote_head("work"), theirs);
  // A fresh look brings the new remote commit, and with it as the lease the push goes through and
  // replaces the other clone's commit. Naming origin here and leaving the remote out in the push
  // reach the same remote.
  auto again = force_push_preview(r.path, "origin");
  auto pushed = force_push(r.path, std::nullopt, ops_text_at(*again, "remoteSha"), "origin/work");
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(w.remote_head("work"), r.git("rev-parse HEAD"));

  // Protected lines are refused whatever the confirmation; the preview still answers.
  r.sh("git checkout -q -b Master");
  // The branch does not exist on the remote, which the preview reports as `exists` false. The name
  // is compared in lower case, so `Master` falls under the same rule as master.
  auto main_look = force_push_preview(r.path, std::nullopt);
  ASSERT_TRUE(main_look) << main_look.error().message;
  EXPECT_FALSE(member_of(*main_look, "exists").as_bool());
  EXPECT_EQ(ops_text_at(*main_look, "protected"), "master is a main line");
  EXPECT_EQ(force_push(r.path, std::nullopt, seen, "origin/Master").error().message,
            "Not here: master is a main line. A protected branch is never force-pushed from Rez; merge or open a pull "
            "request instead.");
  // The remote is looked up before the protection rules: the branch is still the protected one,
  // yet the unknown remote is what gets reported.
  EXPECT_EQ(force_push(r.path, "upstream", seen, "x").error().message,
            "'upstream' is not a remote of this repository (known: origin)");
}

TEST(Remotes, ProtectionRules) {
  struct Case {
    const char* branch;
    std::optional<std::string> remote_default;
    std::vector<std::string> entries;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"Main", {}, {}, "main is a main line"},
      {"RELEASE/2.0", {}, {}, "release/2.0 is a release branch"},
      {"releases/x", {}, {}, "releases/x is a releases branch"},
      {"work", "Work", {}, "work is the remote's default branch"},
      {"hotfix/12", {}, {" ", "Hotfix/*"}, "hotfix/12 is listed in this repository's rez.protectedBranches"},
      {"hotfix", {}, {"Hotfix/*"}, std::nullopt},
      {"Keep", {}, {"keep"}, "keep is listed in this repository's rez.protectedBranches"},
      {"keeper", {}, {"keep"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(protected_reason(c.branch, c.remote_default, c.entries), c.reason) << c.branch;

  using Names = std::vector<std::string>;
  // Commas and blanks both separate names, and a run of them leaves no empty name behind.
  EXPECT_EQ(split_branch_names("main, release"), (Names{"main", "release"}));
  EXPECT_EQ(split_branch_names(" ,a,,b  c, "), (Names{"a", "b", "c"}));
  EXPECT_EQ(split_branch_names(""), Names{});
  // One value with a list and two values read alike from the repository.
  Repo r;
  r.git("config --add rez.protectedBranches \"keep, hotfix/*\"");
  r.git("config --add rez.protectedBranches ship");
  // The names keep the order of the configuration, with the listed value split in place before the
  // next one.
  EXPECT_EQ(protected_list(r.path), (Names{"keep", "hotfix/*", "ship"}));
}

TEST(Remotes, NamedBranchPushUpdateAndRename) {
  Remote w;
  const auto& r = w.local;
  // The branch is created without switching to it, so work stays checked out and the push has to
  // go by name.
  r.sh("git branch topic");
  auto first = push_branch(r.path, " topic ", std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  // The first push also set the upstream, which the branch did not have before.
  EXPECT_EQ(r.git("rev-parse --abbrev-ref topic@{upstream}"), "origin/topic");
  EXPECT_EQ(push_branch(r.path, "nope", std::nullopt).error().message, "there is no local branch 'nope'");
  EXPECT_EQ(push_branch(r.path, "-f", std::nullopt).error().message, "'-f' looks like a flag, not a value — refused");
  // The remote moved on: the push is rejected, never forced.
  w.other_pushes("topic", "t.txt");
  // A commit on topic that the remote lacks, next to the other clone's push, makes the two
  // diverge. The switch back to work matters because a checked-out branch is refused for another
  // reason below.
  r.sh("git checkout -q topic && echo mine > m.txt && git add m.txt && git commit -q -m mine && git checkout -q work");
  auto rejected = push_branch(r.path, "topic", std::nullopt);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, OpError::Kind::conflict);

  EXPECT_EQ(update_branch(r.path, "work").error().message, "That branch is checked out: use Update project for it.");
  // A branch started from a local one gets no upstream by default.
  r.sh("git branch loose");
  EXPECT_EQ(update_branch(r.path, "loose").error().message, "loose has no upstream to update from.");
  auto diverged = update_branch(r.path, "topic");
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().message,
            "topic has commits its upstream does not: check it out and update it with a merge or a rebase.");
  // After the fetch, topic is set one commit behind its upstream with nothing of its own, so the
  // update is a plain fast-forward.
  r.sh("git fetch -q origin && git branch -f topic origin/topic~1");
  auto behind = update_branch(r.path, "topic");
  ASSERT_TRUE(behind) << behind.error().message;
  EXPECT_EQ(r.git("rev-parse topic"), w.remote_head("topic"));

  struct Rename {
    const char* from;
    const char* to;
    const char* refusal;
    bool conflict;
  };
  // Only a name already taken is a conflict, and renaming a branch to itself counts as taken; the
  // other rows are plain refusals.
  const Rename refusals[] = {
      {"topic", "has space", "'has space' is not a name git accepts for a branch", false},
      {"topic", "x.lock", "'x.lock' is not a name git accepts for a branch", false},
      {"missing", "fine", "there is no local branch 'missing'", false},
      {"topic", "topic", "a branch called 'topic' exists already", true},
      {"", "x", "that value is empty", false},
  };
  for (const auto& c : refusals) {
    auto got = rename_branch(r.path, c.from, c.to);
    ASSERT_FALSE(got) << c.to;
    EXPECT_EQ(got.error().message, c.refusal);
    EXPECT_EQ(got.error().kind == OpError::Kind::conflict, c.conflict) << c.to;
  }
  // work is the checked-out branch here: HEAD follows the rename, and the blanks around the new
  // name are dropped.
  auto renamed = rename_branch(r.path, "work", " done ");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(r.git("branch --show-current"), "done");
}

}  // namespace
}  // namespace rez::git_ops
