// Checkpoints in real repositories: grouping by writer, subjects and
// trailers, the states it steps back from, derived files and nested
// repositories.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/repo/checkpoint.hpp"

namespace rez::sync::runner {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const SyncIdentity kAnn{"aaaaaaaa", "Ann", "p"};

// A new repository on an unborn main. The order of the members matters: call is built from the
// path of t, which must exist first.
struct Folder {
  testing::TempDir t;
  git::GitCall call{t.path()};
  Folder() { EXPECT_TRUE(git::exec_checked(call, {"init", "-q", "--initial-branch=main"})); }
  // Needs at least one commit, because git log fails on an empty history and the result is used
  // unchecked.
  std::string log(const std::string& format) { return *git::exec_text(call, {"log", "--format=" + format}); }
  // The stamp is fixed so that tests can compare whole commit messages.
  Result<CheckpointResult, git::GitError> run(const ProvenanceLookup& lookup = {}) {
    return checkpoint(call, kAnn, lookup, "sync", [] { return std::string("1700000000000-0000-aaaaaaaa"); });
  }
};

TEST(Checkpoint, OneCommitPerWriterPersonFirst) {
  Folder f;
  write_file(f.t / "tasks/t1.md", "a");
  write_file(f.t / "notes/a.md", "b");
  write_file(f.t / "docs/x.md", "c");
  auto r = f.run([](const std::string& p) -> std::optional<Provenance> {
    // The run holds a line feed and the work order only blanks and a control character. The
    // message below must show "r1next" and no REZ-Work-Order line.
    if (p == "docs/x.md") return Provenance::agent("bob", "r1\nnext", std::string(" \x01 "));
    return std::nullopt;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->state);
  ASSERT_EQ(r->commits.size(), 2u);
  // .gitignore and .gitattributes are written and committed with the person's files.
  EXPECT_EQ(r->commits[0].subject, "sync: 4 changes (other, tasks)");
  // Two files of the person's plus the two written ones. notes/a.md, .gitignore and .gitattributes
  // are "other", three against one task, so "other" is named first.
  EXPECT_EQ(r->commits[0].files, 4u);
  EXPECT_EQ(r->commits[1].subject, "sync: 1 change (docs)");
  EXPECT_EQ(r->commits[1].provenance.actor, "agent:bob");
  // git log prints the newest commit first, so the person's, made first, is on the second line.
  EXPECT_EQ(f.log("%s|%an|%ae"),
            "sync: 1 change (docs)|agent:bob (aaaaaaaa)|aaaaaaaa@sync.rez.local\n"
            "sync: 4 changes (other, tasks)|Ann (aaaaaaaa)|aaaaaaaa@sync.rez.local");
  EXPECT_EQ(*git::exec_text(f.call, {"log", "-1", "--format=%b"}),
            "REZ-Device: aaaaaaaa\nREZ-Hlc: 1700000000000-0000-aaaaaaaa\nREZ-Actor: agent:bob\nREZ-Run: r1next");
  auto again = f.run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, (RepoState{RepoState::Kind::Clean, {}}));
}

// Once there is a history, changes are found by what the index records of
// each file: one only rewritten with the same bytes is no change, what
// someone staged by hand is committed by its own writer, and a commit
// counts only the files that changed.
TEST(Checkpoint, OnlyFilesThatChangedAreCommittedAndCounted) {
  Folder f;
  write_file(f.t / "a.md", "a");
  write_file(f.t / "b.md", "b");
  // Makes the first commit, so that the runs below compare with HEAD and do not go by git status.
  ASSERT_TRUE(f.run());
  auto by_agent = [](const std::string& p) -> std::optional<Provenance> {
    if (p == "a.md" || p == "d.md") return Provenance::agent("bob");
    return std::nullopt;
  };
  // a.md rewritten unchanged (by the agent), b.md changed (by the person).
  write_file(f.t / "a.md", "a");
  // The new text also has another length, so git can tell the change by size even if the
  // timestamps are the same.
  write_file(f.t / "b.md", "b2");
  auto r = f.run(by_agent);
  ASSERT_TRUE(r) << r.error().text();
  // Staging the agent's a.md changes nothing, so its group ends without a commit.
  ASSERT_EQ(r->commits.size(), 1u);
  EXPECT_EQ(r->commits[0].provenance.actor, "person");
  EXPECT_EQ(r->commits[0].files, 1u);
  EXPECT_EQ(r->commits[0].subject, "sync: 1 change (other)");

  // c.md staged by hand, d.md written by the agent, b.md removed.
  write_file(f.t / "c.md", "c");
  ASSERT_TRUE(git::exec_checked(f.call, {"add", "c.md"}));
  write_file(f.t / "d.md", "d");
  fs::remove(f.t / "b.md");
  r = f.run(by_agent);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->commits.size(), 2u);
  // The removed b.md and the hand-staged c.md, both without a known provenance and so the
  // person's.
  EXPECT_EQ(r->commits[0].files, 2u);
  EXPECT_EQ(*git::exec_text(f.call, {"show", "--name-status", "--format=", r->commits[0].id}), "D\tb.md\nA\tc.md");
  // Shows that each commit holds its own group only: c.md was staged before the run and still did
  // not slip in here.
  EXPECT_EQ(*git::exec_text(f.call, {"show", "--name-status", "--format=", r->commits[1].id}), "A\td.md");
  EXPECT_EQ(r->commits[1].provenance.actor, "agent:bob");
  EXPECT_EQ(f.run()->state, (RepoState{RepoState::Kind::Clean, {}}));
}

// Stepping back is a successful result with a state, not an error, so each block reads the state
// directly.
TEST(Checkpoint, StepsBackFromUnsafeStates) {
  {
    Folder f;
    // The file is empty: its presence alone counts as a merge in progress.
    write_file(f.t / ".git/MERGE_HEAD", "");
    write_file(f.t / "a.md", "a");
    EXPECT_EQ(f.run()->state->kind, RepoState::Kind::Merging);
  }
  {
    testing::TempDir t;
    write_file(t / ".git", "gitdir: /elsewhere");
    git::GitCall call(t.path());
    call.program = "/nonexistent/git";  // no git process may run
    auto r = checkpoint(call, kAnn, {}, "sync", [] { return std::string("s"); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state->kind, RepoState::Kind::NotARepo);
  }
  {
    Folder f;
    write_file(f.t / "a.md", "a");
    ASSERT_TRUE(f.run());
    // The new branch starts from main's commit, so it has a history and must be left alone.
    ASSERT_TRUE(git::exec_checked(f.call, {"checkout", "-q", "-b", "dev"}));
    write_file(f.t / "b.md", "b");
    // The state carries the short branch name, without "refs/heads/".
    EXPECT_EQ(f.run()->state, (RepoState{RepoState::Kind::OtherBranch, "dev"}));
    ASSERT_TRUE(git::exec_checked(f.call, {"checkout", "-q", "--detach"}));
    EXPECT_EQ(f.run()->state->kind, RepoState::Kind::Detached);
  }
  {
    // An unborn branch of another name is still checkpointed.
    Folder f;
    // Points HEAD at a branch that does not exist yet, without making a commit.
    ASSERT_TRUE(git::exec_checked(f.call, {"symbolic-ref", "HEAD", "refs/heads/other"}));
    write_file(f.t / "a.md", "a");
    EXPECT_EQ(f.run()->commits.size(), 1u);
  }
  {
    Folder f;
    write_file(f.t / "a.md", "a");
    // Git takes the lock by creating this file, so an existing one blocks it even when empty.
    // Listing the changes only reads, and the lock is met when the first group is staged.
    write_file(f.t / ".git/index.lock", "");
    EXPECT_EQ(f.run()->state->kind, RepoState::Kind::Locked);
  }
}

// Starts from a history that already tracks kg/, with an untracked repository inside the folder.
TEST(Checkpoint, DerivedFilesAndNestedRepositories) {
  Folder f;
  write_file(f.t / "kg/graph.json", "{}");
  write_file(f.t / "kg/shares.json", "{}");
  write_file(f.t / "kg/more.json", "{}");
  ASSERT_TRUE(git::exec_checked(f.call, {"add", "-f", "kg"}));
  ASSERT_TRUE(git::exec_checked(f.call, {"-c", "user.name=x", "-c", "user.email=x@y", "commit", "-qm", "old"}));
  git::GitCall nested(f.t / "vendor/lib");
  fs::create_directories(nested.dir);
  ASSERT_TRUE(git::exec_checked(nested, {"init", "-q"}));
  write_file(f.t / "vendor/lib/x.md", "x");
  write_file(f.t / "tasks/t.md", "t");
  auto r = f.run();
  ASSERT_TRUE(r) << r.error().text();
  // The commit for the derived files comes first and the person's changes follow in a commit of
  // their own.
  ASSERT_GE(r->commits.size(), 2u);
  // graph.json and more.json; shares.json is the one file under kg/ that stays tracked.
  EXPECT_EQ(r->commits[0].subject, "sync: 2 derived files (kg/) stay on each machine");
  EXPECT_EQ(r->skipped, std::vector<std::string>{"vendor/lib/"});
  EXPECT_EQ(*git::exec_text(f.call, {"ls-files", "kg"}), "kg/shares.json");
  // The nested repository must not be recorded as a gitlink either, so nothing under vendor is in
  // the index.
  EXPECT_EQ(git::exec_text(f.call, {"ls-files", "vendor"})->size(), 0u);
}

TEST(Checkpoint, MessagesKindsAndTrailerValues) {
  EXPECT_EQ(commit_message(1, {"tasks/a.md"}, Provenance::person(), kAnn, "S", "sync"),
            "sync: 1 change (tasks)\n\nREZ-Device: aaaaaaaa\nREZ-Hlc: S\nREZ-Actor: person\n");
  // Five kinds in six paths: tasks twice, then prd, files, log and records once each. Only four
  // are named, equal counts in alphabetical order, so records falls under "+1 more".
  const std::vector<std::string> six = {"tasks/a", "tasks/b", "records/x", "docs/prd/y", "log/z", "assets/w"};
  EXPECT_EQ(commit_message(6, six, Provenance::agent("a", "r", "w"), kAnn, "S", "sync").substr(0, 40),
            "sync: 6 changes (tasks, files, log, prd,");
  EXPECT_TRUE(commit_message(6, six, Provenance::agent("a", "r", "w"), kAnn, "S", "sync")
                  .starts_with("sync: 6 changes (tasks, files, log, prd, +1 more)\n\n"));
  EXPECT_TRUE(commit_message(6, six, Provenance::agent("a", "r", "w"), kAnn, "S", "sync")
                  .ends_with("REZ-Actor: agent:a\nREZ-Run: r\nREZ-Work-Order: w\n"));
  EXPECT_EQ(commit_message(4, {}, Provenance::person(), kAnn, "S", "adopt").substr(0, 29), "sync: first commit (4 files)\n");
  // Without paths there is no list of kinds, and an unknown label such as "x" changes nothing in
  // the subject.
  EXPECT_EQ(commit_message(2, {}, Provenance::person(), kAnn, "S", "x").substr(0, 16), "sync: 2 changes\n");
  // Covers names without a slash, an unknown folder under docs, a capital letter, and a path below
  // a name that is normally a file.
  struct Kind {
    const char* path;
    const char* kind;
  } kinds[] = {{"docs", "docs"},           {"docs/scope/a", "scope"}, {"docs/brainstorm", "brainstorm"},
               {"docs/other/x", "docs"},   {"Tasks/a", "other"},      {"handoffs/h", "links"},
               {"rez.json", "project"},    {"outline.json/x", "project"}, {"conflicts/c.md", "conflicts"}};
  for (const auto& k : kinds) EXPECT_EQ(change_kind(k.path), k.kind) << k.path;
  // The literal is split after \x7f because the compiler would otherwise read the following c as
  // one more hex digit.
  EXPECT_EQ(trailer_value("  a\tb\x7f" "c  "), "abc");
  EXPECT_EQ(trailer_value(std::string(130, 'x')), std::string(120, 'x'));
  // The cut after 120 characters leaves a blank at the end, and trimming then takes it away.
  EXPECT_EQ(trailer_value(std::string(119, 'x') + " yz"), std::string(119, 'x'));
  EXPECT_TRUE(index_locked({"add", "fatal: Unable to create '/x/.git/index.lock': File exists.", 128, {}}));
  EXPECT_TRUE(index_locked({"add", "Unable to create /x/y.lock", 128, {}}));
  // A failed create that names no .lock file is an ordinary error.
  EXPECT_FALSE(index_locked({"add", "Unable to create x", 128, {}}));
}

TEST(RepoState, Probe) {
  testing::TempDir t;
  EXPECT_EQ(repo_state::probe(t.path())->name(), "NotARepo");
  fs::create_directories(t / ".git");
  // An empty .git folder is enough: the probe finds nothing in progress in it and returns no
  // state, which means go ahead.
  EXPECT_FALSE(repo_state::probe(t.path()));
  write_file(t / ".git/BISECT_LOG", "");
  // A bisect has no state of its own and is reported under the same name as a rebase.
  EXPECT_EQ(repo_state::probe(t.path())->name(), "Rebasing");
  fs::create_directories(t / ".git/rebase-apply");
  write_file(t / ".git/MERGE_HEAD", "");
  // The marks of a bisect and a rebase are still there, so this fixes the order of the checks: a
  // merge is reported first.
  EXPECT_EQ(repo_state::probe(t.path())->name(), "Merging");
}

}  // namespace
}  // namespace rez::sync::runner
