// The retention sweep on a real store folder: day logs of events, blobs of
// every age, the links and folders it must leave alone, and the setting.
#include "seats/agent_changes/retention.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "seats/agent_changes/store.hpp"

namespace rez::agent_changes {
namespace {

namespace fs = std::filesystem;

// A fixed now keeps the ages exact and the test independent of the clock. It is a whole number of
// seconds, so blob times lose nothing when cut to seconds.
constexpr std::int64_t kRetentionNow = 1'800'000'000'000;

std::string retention_hash(char c) { return std::string(64, c); }

// A temporary project with a change store and helpers to fill it. The folder must stay declared
// before the store path, which is built from it during initialization.
struct RetentionStore {
  testing::TempDir dir;
  fs::path store = store_root(dir.path() / "p1");

  // The age is measured back from kRetentionNow, not from the real clock, because that is the now
  // handed to prune_patches.
  fs::path blob(const std::string& hash, std::size_t size, std::int64_t age_ms) const {
    const fs::path p = store / "blobs" / hash.substr(0, 2) / hash;
    testing::write_file(p, std::string(size, 'x'));
    const std::int64_t at = kRetentionNow - age_ms;
    const struct timeval tv[2] = {{at / 1000, 0}, {at / 1000, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  }
  // Takes a date such as "2026/03/01" and cuts it at fixed positions, so year, month and day must
  // be four, two and two characters wide.
  void day(const std::string& ymd, const std::string& lines) const {
    testing::write_file(store / (ymd.substr(0, 4) + "/" + ymd.substr(5, 2) + "/" + ymd.substr(8, 2) + ".jsonl"), lines);
  }
  static std::string event(const std::string& ref, std::int64_t age_ms) {
    return R"({"ts_ms":)" + std::to_string(kRetentionNow - age_ms) + R"(,"patch_ref":")" + ref + "\"}\n";
  }
};

TEST(AgentChangesRetention, OldPatchesAndDayOldOrphansGo) {
  RetentionStore s;
  const auto ha = retention_hash('a'), hb = retention_hash('b'), hc = retention_hash('c'), hd = retention_hash('d'), he = retention_hash('e');
  const auto hf = retention_hash('f');
  // HA only old; HB old and yesterday; HE yesterday only; HF named in upper case.
  s.day("2026/01/01", RetentionStore::event(ha, 100 * kDayMs) + RetentionStore::event(hb, 100 * kDayMs) + "not json\n\n" +
                          R"({"patch_ref":")" + hf + R"("})" + "\n");
  // The fractional time of HE is 100 days old but not an integer, so HE counts as live. The
  // upper-case ref is old, yet it must not remove the lower-case blob HF.
  s.day("2026/03/01", RetentionStore::event(hb, kDayMs) + R"({"ts_ms":)" + std::to_string(kRetentionNow - 100 * kDayMs) +
                          R"(.5,"patch_ref":")" + he + "\"}\n" + R"({"ts_ms":1,"patch_ref":")" +
                          std::string(64, 'F') + "\"}\n");
  // Both files are brand new, yet HA goes: for a named blob the age of the event decides, not that
  // of the file.
  const auto pa = s.blob(ha, 10, 0), pb = s.blob(hb, 20, 0);
  const auto pc = s.blob(hc, 30, 25 * 3600 * 1000LL);  // an orphan of 25 hours
  const auto pd = s.blob(hd, 40, 2 * 3600 * 1000LL);   // an orphan of 2 hours
  // The reverse case: files 200 days old stay because a live event names them.
  const auto pe = s.blob(he, 50, 200 * kDayMs), pf = s.blob(hf, 60, 200 * kDayMs);
  // A link and a folder among the blobs are never removed.
  fs::create_directories(s.store / "blobs/cc/" / (retention_hash('9')));
  fs::create_symlink(pb, s.store / "blobs/cc/link");

  const RetentionCounts c = prune_patches(s.store, kRetentionNow, 90);
  // Three lines count in each log; "not json" and the empty line do not.
  EXPECT_EQ(c.events, 6u) << "every line that reads as JSON";
  EXPECT_EQ(c.patches, 1u);
  EXPECT_EQ(c.orphans, 1u);
  // 10 bytes of the old patch HA and 30 of the orphan HC.
  EXPECT_EQ(c.bytes, 40u);
  EXPECT_FALSE(fs::exists(pa));
  EXPECT_FALSE(fs::exists(pa.parent_path())) << "its emptied folder goes too";
  EXPECT_FALSE(fs::exists(pc));
  for (const auto& kept : {pb, pd, pe, pf}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(s.store / "blobs/cc/link"));
  EXPECT_TRUE(fs::exists(s.store / "2026/01/01.jsonl")) << "events always stay";

  // Run again: nothing left to remove.
  const RetentionCounts again = prune_patches(s.store, kRetentionNow, 90);
  // The second sweep still finds HA in the old set, but a blob that is already gone adds nothing
  // to the counts.
  EXPECT_EQ(again.patches + again.orphans + again.bytes, 0u);
  EXPECT_EQ(again.events, 6u);
}

TEST(AgentChangesRetention, AnUnreadableDayLogRemovesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  RetentionStore s;
  const auto ha = retention_hash('a');
  s.day("2026/01/01", RetentionStore::event(ha, 100 * kDayMs));
  // This event, one millisecond old, keeps HA alive, but it sits in the log made unreadable below.
  // A sweep that went on with the first log alone would delete a patch still in use.
  s.day("2026/01/02", RetentionStore::event(ha, 1));
  const auto pa = s.blob(ha, 10, 0);
  const auto orphan = s.blob(retention_hash('c'), 10, 3 * kDayMs);
  ::chmod((s.store / "2026/01/02.jsonl").c_str(), 0);
  const RetentionCounts c = prune_patches(s.store, kRetentionNow, 90);
  // The first day was read and counted before the second one ended the sweep.
  EXPECT_EQ(c.events, 1u);
  EXPECT_EQ(c.patches + c.orphans, 0u);
  EXPECT_TRUE(fs::exists(pa));
  EXPECT_TRUE(fs::exists(orphan));
}

TEST(AgentChangesRetention, TheSettingsDays) {
  EXPECT_EQ(retention_days_of(std::nullopt), 90u);
  EXPECT_EQ(retention_days_of(0), 1u);
  EXPECT_EQ(retention_days_of(5000), 3650u);
  // A value inside the range passes through unchanged.
  EXPECT_EQ(retention_days_of(7), 7u);
  testing::TempDir root;
  EXPECT_EQ(retention_days(root.path()), 90u) << "no workspace";
  auto& store = config::store_for(root.path());
  auto ws = config::load_workspace(store);
  ASSERT_TRUE(ws) << ws.error().message;
  // Zero is saved as a real setting, so reading it back gives 1 and not the default of 90.
  ws->history.changes.patch_retention_days = 0;
  ASSERT_TRUE(links::save_workspace(store, *ws));
  EXPECT_EQ(retention_days(root.path()), 1u);
}

}  // namespace
}  // namespace rez::agent_changes
