#include "sync/integrate/journal.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/treemerge/test_repo.hpp"

namespace rez::sync::integrate {
namespace {

namespace fs = std::filesystem;
using sync::testing_repo::TestRepo;

// A repository at `ours` whose next commit `target` was made and then undone
// (HEAD and the working folder back at ours).
struct Apply {
  TestRepo repo;
  std::string ours, target;
  std::vector<std::vector<std::string>> told;
  StoreHooks hooks = folder_lock_hooks(repo.dir(), [this](const auto& paths) { told.push_back(paths); });

  template <class Ours, class Target>
  Apply(Ours o, Target t) {
    repo.write(".gitignore", "*.log\n.local/\n");
    o(repo);
    ours = repo.commit("ours");
    t(repo);
    target = repo.commit("target");
    repo.sh("git reset -q --hard " + ours + " && git clean -qfd");
  }
  std::vector<objects::TreeChange> changes() { return *objects::diff_trees(repo.call(), ours, target); }
  Result<ApplyResult, IntegrateError> run() { return apply(repo.call(), hooks, ours, target, changes()); }
  std::string head() { return repo.rev("HEAD"); }
  bool journal() { return fs::exists(journal_path(repo.dir())); }
  // The journal of an apply that a crash cut short.
  void crash_journal() {
    std::string files;
    for (const auto& c : changes()) {
      if (!files.empty()) files += ",";
      files += "{\"path\":\"" + c.path + "\",\"old\":" + (c.status == 'A' ? "null" : "\"" + c.old_id + "\"") +
               ",\"new\":" + (c.status == 'D' ? "null" : "\"" + c.new_id + "\"") + "}";
    }
    repo.write(".local/apply.json", "{\"ours\":\"" + ours + "\",\"target\":\"" + target + "\",\"files\":[" + files + "]}");
  }
};

void base_files(TestRepo& r) {
  r.write("tasks/t1.md", "one\n");
  r.write("deep/er/only.md", "gone soon\n");
  r.write("x/a.md", "x becomes a file\n");
  r.write("keep.md", "kept\n");
}
void target_files(TestRepo& r) {
  r.write("tasks/t1.md", "one changed\n");
  r.remove("deep/er/only.md");
  r.remove("x");  // x/a.md goes, and x becomes a file
  r.write("x", "now a file\n");
  r.write("new/n.md", "added\n");
}

TEST(IntegrateApply, WritesRemovesAndMovesMain) {
  Apply a(base_files, target_files);
  const auto r = a.run();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(r->paths.size(), 5u);
  EXPECT_EQ(a.head(), a.target);
  EXPECT_EQ(a.repo.sh("git status --porcelain"), "");
  EXPECT_EQ(a.repo.read("x"), "now a file\n");
  EXPECT_EQ(a.repo.read("new/n.md"), "added\n");
  EXPECT_FALSE(fs::exists(a.repo.dir() / "deep"));  // both emptied folders
  EXPECT_TRUE(fs::exists(a.repo.dir() / "keep.md"));
  EXPECT_FALSE(a.journal());
  ASSERT_EQ(a.told.size(), 1u);
  EXPECT_EQ(a.told[0], r->paths);

  // Nothing to change still moves main.
  Apply empty([](TestRepo& r) { r.write("a.md", "a\n"); }, [](TestRepo&) {});
  ASSERT_TRUE(empty.changes().empty());
  ASSERT_TRUE(empty.run());
  EXPECT_EQ(empty.head(), empty.target);
}

TEST(IntegrateApply, LocalWorkAndIgnoredFilesStopItBeforeAnyWrite) {
  struct Case {
    std::string name;
    std::function<void(TestRepo&)> local;
    std::vector<std::string> blocked;  // empty: refused with the text
    std::string text;
  } cases[] = {
      {"edited", [](TestRepo& r) { r.write("tasks/t1.md", "mine\n"); }, {"tasks/t1.md"}, ""},
      {"staged", [](TestRepo& r) { r.write("keep.md", "x"); r.write("x/a.md", "s\n"); r.sh("git add x/a.md"); },
       {"x/a.md"}, ""},
      {"untracked", [](TestRepo& r) { r.write("new/n.md", "mine\n"); r.write("tasks/t1.md", "m\n"); },
       {"new/n.md", "tasks/t1.md"}, ""},
      {"ignored", [](TestRepo& r) {
         r.sh("echo 'new/' >> .git/info/exclude");
         r.write("new/n.md", "mine\n");
       }, {}, "new/n.md is a file of this machine that the other side also has; REZ will not write over it"},
      {"ignored in a folder", [](TestRepo& r) { r.write("x/debug.log", "mine\n"); }, {},
       "x is a file of this machine that the other side also has; REZ will not write over it"},
  };
  for (const auto& c : cases) {
    Apply a(base_files, target_files);
    c.local(a.repo);
    const auto before = a.repo.sh("git status --porcelain --ignored | grep -v .local/; cat tasks/t1.md");
    const auto r = a.run();
    if (c.blocked.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->kind, ApplyResult::Kind::LocalChanges) << c.name;
      EXPECT_EQ(r->paths, c.blocked) << c.name;
    }
    EXPECT_EQ(a.head(), a.ours) << c.name;
    EXPECT_EQ(a.repo.sh("git status --porcelain --ignored | grep -v .local/; cat tasks/t1.md"), before) << c.name;
    EXPECT_FALSE(a.journal()) << c.name;
    EXPECT_TRUE(a.told.empty()) << c.name;
  }
}

TEST(IntegrateRecover, SettlesEveryStateACrashLeaves) {
  {  // Nothing to settle.
    Apply a(base_files, target_files);
    EXPECT_EQ(*recover(a.repo.call(), a.hooks), false);
  }
  {  // Cut short half-way: the rest is written, main moves, staging leftovers go.
    Apply a(base_files, target_files);
    a.crash_journal();
    a.repo.write("tasks/t1.md", "one changed\n");  // done before the crash
    a.repo.write("new/n.md.tmp.999999999.1", "half");  // a dead writer's staging file
    ASSERT_EQ(*recover(a.repo.call(), a.hooks), true);
    EXPECT_EQ(a.head(), a.target);
    EXPECT_EQ(a.repo.sh("git status --porcelain --ignored | grep -v '^!! .local/' || true"), "");
    EXPECT_EQ(a.repo.read("x"), "now a file\n");
    EXPECT_FALSE(a.journal());
  }
  {  // Cut short after main moved: only the journal goes.
    Apply a(base_files, target_files);
    ASSERT_TRUE(a.run());
    a.crash_journal();
    EXPECT_EQ(*recover(a.repo.call(), a.hooks), true);
    EXPECT_FALSE(a.journal());
  }
  {  // The person edited a half-written file: the edit stays, nothing is written.
    Apply a(base_files, target_files);
    a.crash_journal();
    a.repo.write("tasks/t1.md", "edited after the crash\n");
    EXPECT_EQ(*recover(a.repo.call(), a.hooks), true);
    EXPECT_EQ(a.repo.read("tasks/t1.md"), "edited after the crash\n");
    EXPECT_FALSE(fs::exists(a.repo.dir() / "new/n.md"));
    EXPECT_EQ(a.head(), a.ours);
    EXPECT_FALSE(a.journal());
  }
  {  // main moved elsewhere meanwhile; a journal that does not read.
    Apply a(base_files, target_files);
    a.crash_journal();
    a.repo.commit("elsewhere");
    EXPECT_EQ(*recover(a.repo.call(), a.hooks), false);
    EXPECT_FALSE(a.journal());
    a.repo.write(".local/apply.json", "{not json");
    EXPECT_EQ(*recover(a.repo.call(), a.hooks), false);
    EXPECT_FALSE(a.journal());
  }
}

TEST(IntegrateWrite, BatchesStayWithinTheirBytes) {
  // Six 400 KB files against a run that may print 1.5 MB: only batches of
  // at most 1 MB of blobs get through.
  Apply a([](TestRepo& r) { r.write("a.md", "a\n"); },
          [](TestRepo& r) {
            for (int i = 0; i < 6; ++i) r.write("big/" + std::to_string(i) + ".bin", std::string(400'000, 'a' + i));
          });
  std::vector<FileOp> ops;
  for (const auto& c : a.changes()) ops.push_back(FileOp{c.path, c.new_id});
  auto limited = a.repo.call();
  limited.max_output = 1'500'000;
  ASSERT_FALSE(write_files(limited, ops, 64ull << 20));  // all in one run: too much output
  const auto r = write_files(limited, ops, 1'000'000);
  ASSERT_TRUE(r) << r.error().text();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a.repo.read("big/" + std::to_string(i) + ".bin"), std::string(400'000, 'a' + i));
}

}  // namespace
}  // namespace rez::sync::integrate
