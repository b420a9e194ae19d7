// integrate::run over two real clones of one bare remote.
#include "sync/integrate/merge.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "store/text/record.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/objects/objects.hpp"
#include "sync/treemerge/test_repo.hpp"

namespace rez::sync::integrate {
namespace {

namespace fs = std::filesystem;
using sync::testing_repo::quote;
using sync::testing_repo::TestRepo;

// A task record with an empty body. The tests vary title and status to steer the field merge, and
// hlc to decide which side's value stays live.
std::string task_merge(const std::string& title, const std::string& status, const std::string& hlc) {
  return "---\nid: t1\nkind: task\ntitle: " + title + "\nstatus: " + status + "\nhlc: " + hlc + "\n---\n";
}

// One person's computer: a repository with an identity and a clock that can be predicted.
struct Machine {
  TestRepo repo;
  SyncIdentity identity;
  // Counts how often the clock was asked, so the stamp in a merge commit also shows how many
  // stamps were taken before it.
  int ticks = 0;
  Machine(const fs::path& dir, const std::string& device, const std::string& person)
      : repo(dir), identity{device, person, "p"} {}
  // The clock captures this Machine by pointer, so a context must not outlive it. Its first stamp
  // on machine B is 1800000000000-0001-bbbbbbbb.
  IntegrateContext ctx() {
    return IntegrateContext{repo.call(), identity,
                            [this] { return "1800000000000-000" + std::to_string(++ticks) + "-" + identity.device; },
                            folder_lock_hooks(repo.dir())};
  }
  // Pushes main and fetches the other side into refs/remotes/rez/main.
  void push() { repo.sh("git push -q origin main"); }
  // The leading + lets the tracking ref be overwritten even when the fetched branch is not a
  // descendant of what it held.
  void fetch() { repo.sh("git fetch -q origin +refs/heads/main:refs/remotes/rez/main"); }
  Result<IntegrateOutcome, IntegrateError> integrate() { return run(ctx(), "refs/remotes/rez/main"); }
};

// A bare remote, machine A with the first commit, machine B cloned from it.
struct Pair {
  // Declared before the machines because members are built in order and destroyed in reverse: the
  // folder must exist before the repositories in it and outlast them.
  rez::testing::TempDir tmp;
  Machine a{tmp / "a", "aaaaaaaa", "Ann"};
  Machine b{tmp / "b", "bbbbbbbb", "Bob"};
  // The remote has to exist before A pushes, and A has to push before B fetches. B then resets to
  // that commit, so both start from the same history and later merges have a common base.
  Pair() {
    rez::testing::run_shell("git init -q --bare --initial-branch=main " + quote((tmp / "remote.git").string()));
    // The journal lives under .local/, so ignoring it keeps the "git status" checks below about
    // project files only.
    a.repo.write(".gitignore", ".local/\n");
    a.repo.write("tasks/t1.md", task_merge("Title", "open", "1735787040000-0001-aaaaaaaa"));
    a.repo.write("notes/n.md", "note\n");
    a.repo.commit("first");
    a.repo.sh("git remote add origin " + quote((tmp / "remote.git").string()));
    a.push();
    b.repo.sh("git remote add origin " + quote((tmp / "remote.git").string()) + " && git fetch -q origin && git reset -q --hard origin/main");
  }
};

// Runs the three outcomes in turn on one pair, each stage starting from the history the previous
// one left.
TEST(IntegrateRun, UpToDateFastForwardAndMerge) {
  Pair p;
  // The fetched commit is the one B already stands on, so it counts as contained in ours.
  p.b.fetch();
  auto up = p.b.integrate();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->kind, IntegrateOutcome::Kind::UpToDate);

  // A edits the title; B only takes it in: a fast-forward, no commit.
  p.a.repo.write("tasks/t1.md", task_merge("A title", "open", "1735787041000-0001-aaaaaaaa"));
  // B has no commit of its own since the shared one, so B's main can simply move to a1, and the
  // outcome must name that very commit.
  const auto a1 = p.a.repo.commit("a1");
  p.a.push();
  p.b.fetch();
  auto ff = p.b.integrate();
  ASSERT_TRUE(ff) << ff.error().text();
  EXPECT_EQ(ff->kind, IntegrateOutcome::Kind::FastForwarded);
  EXPECT_EQ(ff->commit, a1);
  EXPECT_EQ(ff->paths, std::vector<std::string>{"tasks/t1.md"});
  EXPECT_EQ(p.b.repo.rev("HEAD"), a1);
  EXPECT_EQ(p.b.repo.read("tasks/t1.md"), p.a.repo.read("tasks/t1.md"));

  // Both change other fields: a merge commit with two parents, no conflict.
  p.a.repo.write("tasks/t1.md", task_merge("A title 2", "open", "1735787042000-0001-aaaaaaaa"));
  const auto a2 = p.a.repo.commit("a2");
  p.a.push();
  // Still carries the title both sides share, so against the base B changes the status and A only
  // the title. The hlc lines differ as well, yet that must not count as a conflict.
  p.b.repo.write("tasks/t1.md", task_merge("A title", "done", "1735787043000-0001-bbbbbbbb"));
  p.b.repo.write("tasks/t3.md", "---\nid: t3\nkind: task\ntitle: New\n---\n");
  p.b.repo.commit("b1");
  p.b.fetch();
  auto m = p.b.integrate();
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->kind, IntegrateOutcome::Kind::Merged);
  EXPECT_TRUE(m->conflicts.empty());
  EXPECT_EQ(p.b.repo.rev("HEAD"), m->commit);
  EXPECT_EQ(p.b.repo.sh("git log -1 --format=%P | wc -w"), "2");
  EXPECT_EQ(p.b.repo.sh("git log -1 --format='%s|%an|%ae'"),
            "sync: merge " + a2.substr(0, 10) + " (0 conflicts)|Bob (bbbbbbbb)|bbbbbbbb@sync.rez.local");
  // The stamp ends its counter at 0001: the up-to-date and fast-forward runs before this never
  // asked the clock, as only a merge commit needs a stamp.
  EXPECT_EQ(p.b.repo.sh("git log -1 --format=%b"),
            "REZ-Device: bbbbbbbb\nREZ-Hlc: 1800000000000-0001-bbbbbbbb\nREZ-Actor: sync");
  // The merged file takes one field from each side, and it must be in the working folder and not
  // just in the commit.
  const auto live = p.b.repo.read("tasks/t1.md");
  EXPECT_NE(live.find("title: A title 2"), std::string::npos) << live;
  EXPECT_NE(live.find("status: done"), std::string::npos) << live;
  EXPECT_EQ(p.b.repo.sh("git status --porcelain"), "");
}

// A script committed executable on one machine arrives executable on the
// other, so git sees no mode change and its next change applies too.
TEST(IntegrateRun, AnExecutableFileKeepsItsMode) {
  Pair p;
  p.a.repo.write("scripts/run.sh", "#!/bin/sh\necho one\n");
  // The bit is set before "git add", so the commit records the file as executable.
  p.a.repo.sh("chmod +x scripts/run.sh && git add scripts/run.sh");
  p.a.repo.commit("script");
  p.a.push();
  p.b.fetch();
  auto ff = p.b.integrate();
  ASSERT_TRUE(ff) << ff.error().text();
  EXPECT_EQ(ff->kind, IntegrateOutcome::Kind::FastForwarded);
  EXPECT_TRUE(fs::status(p.b.repo.dir() / "scripts/run.sh").permissions() != fs::perms::none &&
              (fs::status(p.b.repo.dir() / "scripts/run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(p.b.repo.sh("git status --porcelain"), "");

  p.a.repo.write("scripts/run.sh", "#!/bin/sh\necho two\n");
  const auto a2 = p.a.repo.commit("two");
  p.a.push();
  p.b.fetch();
  auto again = p.b.integrate();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->kind, IntegrateOutcome::Kind::FastForwarded);
  EXPECT_EQ(p.b.repo.rev("HEAD"), a2);
  EXPECT_EQ(p.b.repo.read("scripts/run.sh"), "#!/bin/sh\necho two\n");
  EXPECT_EQ(p.b.repo.sh("git status --porcelain"), "");
}

// Both sides change the title from "Title", so one value has to lose. The first half checks the
// record and how it travels to the other machine; the second checks that two independent merges
// agree on it.
TEST(IntegrateRun, ConflictsBecomeRecordsOnce) {
  Pair p;
  p.a.repo.write("tasks/t1.md", task_merge("A title", "open", "1735787041000-0001-aaaaaaaa"));
  p.a.repo.commit("a");
  p.b.repo.write("tasks/t1.md", task_merge("B title", "open", "1735787042000-0001-bbbbbbbb"));
  p.b.repo.commit("b");
  p.a.push();
  p.b.fetch();
  // B merges A's work; A merges B's work on its own: both record the
  // same conflict under the same name.
  auto mb = p.b.integrate();
  ASSERT_TRUE(mb) << mb.error().text();
  ASSERT_EQ(mb->kind, IntegrateOutcome::Kind::Merged);
  ASSERT_EQ(mb->conflicts.size(), 1u);
  const auto& s = mb->conflicts[0];
  EXPECT_EQ(s.kind, merge::ConflictKind::Field);
  EXPECT_EQ(s.field, "title");
  EXPECT_EQ(s.path, "tasks/t1.md");
  // The name begins with B's winning stamp, its counter one higher (0001 becomes 0002). It holds
  // nothing of the merge commit's own stamp, which would differ between machines.
  EXPECT_TRUE(s.file.starts_with("conflicts/1735787042000-0002-bbbbbbbb-field-t1-title-")) << s.file;
  EXPECT_EQ(s.description,
            "tasks/t1.md: title was changed to different values on two machines; one is live, the other is kept here");
  EXPECT_NE(p.b.repo.sh("git log -1 --format=%s").find("(1 conflict)"), std::string::npos);
  // B's stamp, 1735787042000, is later than A's 1735787041000, so B's title stays live and A's
  // must survive in the record.
  EXPECT_NE(p.b.repo.read("tasks/t1.md").find("title: B title"), std::string::npos);
  const auto record = p.b.repo.read(s.file);
  EXPECT_NE(record.find("status: open"), std::string::npos) << record;
  EXPECT_NE(record.find("A title"), std::string::npos) << record;

  // B's merge has A's commit as a parent, so A can fast-forward and receives the record as an
  // ordinary file, with the same bytes.
  p.b.push();
  p.a.repo.sh("git fetch -q origin +refs/heads/main:refs/remotes/rez/main");
  auto ma = p.a.integrate();
  ASSERT_TRUE(ma) << ma.error().text();
  EXPECT_EQ(ma->kind, IntegrateOutcome::Kind::FastForwarded);
  EXPECT_EQ(p.a.repo.read(s.file), record);

  // Two merges that recorded the same conflict meet: no second record.
  Pair q;
  q.a.repo.write("tasks/t1.md", task_merge("A title", "open", "1735787041000-0001-aaaaaaaa"));
  q.a.repo.commit("a");
  q.b.repo.write("tasks/t1.md", task_merge("B title", "open", "1735787042000-0001-bbbbbbbb"));
  q.b.repo.commit("b");
  q.a.push();
  // The remote's main already holds A's commit, which B does not have, so a plain push there would
  // be rejected. A separate branch lets A fetch B's work before either side has merged.
  q.b.repo.sh("git push -q origin main:side");
  q.b.fetch();
  q.a.repo.sh("git fetch -q origin +refs/heads/side:refs/remotes/rez/main");
  // Each machine merges the other's plain commit without having seen the other's merge, so ours
  // and theirs are swapped between the two runs.
  auto qa = q.a.integrate();
  auto qb = q.b.integrate();
  ASSERT_TRUE(qa && qb);
  ASSERT_EQ(qa->conflicts.size(), 1u);
  ASSERT_EQ(qb->conflicts.size(), 1u);
  EXPECT_EQ(qa->conflicts[0].file, qb->conflicts[0].file);
  q.b.repo.sh("git push -q origin +main:side");
  q.a.repo.sh("git fetch -q origin +refs/heads/side:refs/remotes/rez/main");
  // The two merge commits differ in author and stamp and neither contains the other, so this is a
  // true merge again. Both trees already hold the record, which leaves nothing to add or report.
  auto met = q.a.integrate();
  ASSERT_TRUE(met) << met.error().text();
  ASSERT_EQ(met->kind, IntegrateOutcome::Kind::Merged);
  EXPECT_TRUE(met->conflicts.empty());
  EXPECT_EQ(q.a.repo.sh("ls conflicts | wc -l"), "1");
}

// Sends a link, a file under repo/ and a machine-local file along with one ordinary file in a
// single commit, to show that just the first three are held back.
TEST(IntegrateRun, ForeignThingsStayOut) {
  Pair p;
  p.a.repo.sh("ln -s /etc/passwd notes/link && mkdir -p repo && echo x > repo/x.md");
  p.a.repo.sh("git add -f notes/link repo/x.md && echo s > secret && git add secret");
  p.a.repo.write(".local/state.json", "{}");
  // Needs -f because .gitignore names .local/, and without it git would refuse to add the file.
  p.a.repo.sh("git add -f .local/state.json");
  p.a.repo.commit("foreign");
  p.a.push();
  p.b.fetch();
  // B has no new commit, so this starts as a fast-forward; dropping the three paths makes the
  // final tree differ from A's, which forces the commit.
  auto r = p.b.integrate();
  ASSERT_TRUE(r) << r.error().text();
  // A fast-forward that carried foreign things becomes a merge commit.
  ASSERT_EQ(r->kind, IntegrateOutcome::Kind::Merged);
  EXPECT_EQ(p.b.repo.sh("git log -1 --format=%P | wc -w"), "2");
  // Collected into a set so the check does not depend on the order in which conflicts are
  // reported.
  std::set<std::string> parse;
  for (const auto& c : r->conflicts)
    if (c.kind == merge::ConflictKind::Parse) parse.insert(c.path);
  EXPECT_EQ(parse, (std::set<std::string>{".local/state.json", "notes/link", "repo/x.md"}));
  const auto tree = *objects::list_tree(p.b.repo.call(), "HEAD");
  EXPECT_EQ(tree.count("notes/link") + tree.count("repo/x.md") + tree.count(".local/state.json"), 0u);
  // The ordinary file arrives, so the rest of a commit is kept when some of its paths are refused.
  EXPECT_EQ(tree.count("secret"), 1u);
  EXPECT_FALSE(fs::exists(p.b.repo.dir() / "notes/link"));
  EXPECT_FALSE(fs::exists(p.b.repo.dir() / ".local/state.json"));
}

// Keeps one change of A's waiting all the way through, so each run would have something to apply
// if nothing held it back.
TEST(IntegrateRun, RefusalsAndLocalWork) {
  Pair p;
  p.a.repo.write("notes/n.md", "changed\n");
  p.a.repo.commit("a");
  p.a.push();
  p.b.fetch();

  p.b.repo.write("notes/n.md", "mine, not committed\n");
  // Local work gives a successful result that lists the paths, unlike the refusals further down,
  // which are errors.
  auto local = p.b.integrate();
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->kind, IntegrateOutcome::Kind::LocalChanges);
  EXPECT_EQ(local->paths, std::vector<std::string>{"notes/n.md"});
  EXPECT_EQ(p.b.repo.read("notes/n.md"), "mine, not committed\n");
  // Drops the edit so that the states below start from a clean working folder.
  p.b.repo.sh("git checkout -q -- notes/n.md");

  // Each entry pairs the command that brings the state about with the exact text shown to the
  // person. An empty MERGE_HEAD file is enough to be taken for a merge in progress.
  const std::pair<std::string, std::string> states[] = {
      {"git checkout -q -b dev", "the project's repo is on dev, not main; check `main` out to sync"},
      {"git checkout -q --detach", "the project's repo is on a detached HEAD; check `main` out to sync"},
      {"touch .git/MERGE_HEAD", "a git operation is half done in this project (Merging); finish or abort it first"},
  };
  for (const auto& [how, text] : states) {
    p.b.repo.sh(how);
    auto r = p.b.integrate();
    ASSERT_FALSE(r) << how;
    EXPECT_EQ(r.error().text(), text);
    // One cleanup serves all three states: rm -f accepts a missing file, and the checkout does no
    // harm when main is already out.
    p.b.repo.sh("rm -f .git/MERGE_HEAD && git checkout -q main");
  }
}

// Calls the helper directly with hand-made text, so no repository is needed.
TEST(IntegrateRun, ItemCopiesUnderANewId) {
  merge::Conflict c;
  c.kind = merge::ConflictKind::IdCollision;
  c.path = "tasks/task_001.md";
  const std::string discarded = "---\nid: task_001\nkind: task\ntitle: Other\n---\nbody\n";
  const auto copy = copy_under_new_id(discarded, c);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->first.starts_with("tasks/task_")) << copy->first;
  EXPECT_TRUE(copy->first.ends_with(".md"));
  // The old id's "task" prefix is kept and followed by ten characters of digest; the digits here
  // only stand for that length.
  EXPECT_EQ(copy->first.size(), std::string("tasks/task_0123456789.md").size());
  const auto rec = store::record::parse(copy->second);
  ASSERT_TRUE(rec);
  // Skips the six characters of "tasks/": the id inside the record and the file name must agree.
  EXPECT_EQ(rec->fields.find("id")->as_string() + ".md", copy->first.substr(6));
  EXPECT_EQ(rec->body, "body\n");
  EXPECT_EQ(copy_under_new_id(discarded, c), copy);  // the same text, the same id

  // A path with no folder gives no copy.
  c.path = "top.md";
  EXPECT_FALSE(copy_under_new_id(discarded, c));
  // Covers both fallbacks at once: an id without an underscore gets the "item" prefix, and a name
  // without a dot is still accepted.
  c.path = "tasks/x";
  EXPECT_TRUE(copy_under_new_id("---\nid: plain\n---\n", c)->first.starts_with("tasks/item_"));
  EXPECT_FALSE(copy_under_new_id("no record", c));
}

}  // namespace
}  // namespace rez::sync::integrate
