// A project synced through a real folder target and cloned onto a second
// projects root, and the refusals of a clone.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/folder/folder.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/runner/clone.hpp"
#include "sync/runner/turn.hpp"

namespace rez::sync::runner {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Plays two machines in one temporary folder: Ann's projects live under ra, Bo's under rc, and usb
// is the folder target between them. The order matters, as each step builds on the last: the
// refusals before anything is synced, Ann's sync, Bo's clone, then a second project with the wrong
// id.
TEST(ProjectClone, ThroughAFolderTarget) {
  testing::TempDir t;
  const SyncIdentity ann{"aaaaaaaa", "Ann", "p"}, bo{"bbbbbbbb", "Bo", "p"};
  write_file(t / "ra/p/rez.json", "{\"id\":\"p\"}\n");
  write_file(t / "ra/p/tasks/t1.md", "---\nid: t1\n---\n");
  ASSERT_TRUE(repo::adopt(t / "ra/p", "p", ann, testing::bin_dir() / "rez-merge"));
  auto usb = folder::prepare(t / "usb", "USB", ann.device, true);
  ASSERT_TRUE(usb) << usb.error().text();

  // Nothing there yet.
  auto none = clone_project(*usb, "tgt_1", t / "rc", "p", bo);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "USB has no project called p");
  // The message shows that the name is judged before the target is asked; otherwise it would say
  // that USB has no such project.
  for (const char* bad : {"P", "a b", "x/y"}) EXPECT_EQ(clone_project(*usb, "tgt_1", t / "rc", bad, bo).error().text(),
                                                        std::string(bad) + " is not a project id");

  TargetSyncRequest req;
  req.project = "p";
  req.folder = t / "ra/p";
  req.target_id = "tgt_1";
  req.identity = ann;
  req.clock = data_sync::store_clock(ann.device);
  req.store_hooks = integrate::folder_lock_hooks(req.folder);
  // Waits are skipped, so a retry would not slow the test.
  req.sleeper = [](std::chrono::nanoseconds) {};
  auto synced = sync_with_target(*usb, req);
  ASSERT_EQ(synced.kind, TargetSyncResult::Kind::Synced) << synced.run_error.text() << synced.target_error.text();
  EXPECT_TRUE(synced.outcome.pushed);
  EXPECT_TRUE(synced.event_recorded);
  // Nothing has changed since the sync above, so the quick check is expected to answer Unchanged.
  req.quick_check = true;
  EXPECT_EQ(sync_with_target(*usb, req).kind, TargetSyncResult::Kind::Unchanged);

  // Bo knows the same target as tgt_2 while Ann used tgt_1. The tracking ref checked below must
  // carry the id given to this call.
  auto head = clone_project(*usb, "tgt_2", t / "rc", "p", bo);
  ASSERT_TRUE(head) << head.error().text();
  const git::GitCall c(t / "rc/p");
  EXPECT_EQ(*head, *git::exec_text(c, {"rev-parse", "HEAD"}));
  EXPECT_EQ(*head, *git::exec_text(c, {"rev-parse", "refs/remotes/rez-tgt_2/main"}));
  // An empty list shows that the origin left by git clone is gone.
  EXPECT_EQ(*git::exec_text(c, {"remote"}), "");
  EXPECT_TRUE(repo::is_data_repo(t / "rc/p"));
  EXPECT_EQ(clone_project(*usb, "tgt_2", t / "rc", "p", bo).error().text(),
            "this machine already has a project called p");
  // The staging folder was renamed into place, and the refused second clone returned before making
  // one, so .rez exists but is empty.
  EXPECT_TRUE(fs::is_empty(t / "rc/.rez"));

  // A repository whose rez.json names another project is not brought in.
  write_file(t / "ra/q/rez.json", "{\"id\":\"other\"}\n");
  // Adopted as q although its rez.json says "other"; the mismatch first matters when Bo clones it.
  ASSERT_TRUE(repo::adopt(t / "ra/q", "q", ann, testing::bin_dir() / "rez-merge"));
  req.project = "q";
  req.folder = t / "ra/q";
  req.quick_check = false;
  // The hooks were built from the folder of p, so they are made again for q.
  req.store_hooks = integrate::folder_lock_hooks(req.folder);
  ASSERT_EQ(sync_with_target(*usb, req).kind, TargetSyncResult::Kind::Synced);
  auto other = clone_project(*usb, "tgt_2", t / "rc", "q", bo);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "the project in q.git says it is \"other\": refusing to put it under another name");
  EXPECT_FALSE(fs::exists(t / "rc/q"));
  // This refusal comes after the clone has filled its staging folder, so an empty .rez proves that
  // clone_project cleaned up.
  EXPECT_TRUE(fs::is_empty(t / "rc/.rez"));
}

}  // namespace
}  // namespace rez::sync::runner
