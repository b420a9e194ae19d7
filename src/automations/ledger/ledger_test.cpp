// The run ledger on a real machine database in a temp projects root.
#include "automations/ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::ledger {
namespace {

// The defaults describe a manual run queued at 1000 ms, and tests change single fields afterwards.
// The start time matters: the JSON check further down expects it to print as one second past the
// epoch.
NewRun run_of(std::string automation, RunStatus status = RunStatus::Queued, std::int64_t at = 1000) {
  NewRun r;
  r.automation_id = std::move(automation);
  r.automation_name = "Nightly";
  r.trigger_kind = "manual";
  r.trigger_by = "window";
  r.status = status;
  r.started_ms = at;
  return r;
}

// Takes one run through Queued, Running and Succeeded at 2000 and 3000 ms, then shows that a
// finished run refuses another status. The JSON form is checked on the row that the last
// successful update returned.
TEST(RunLedger, RunsMoveFromQueuedToTheirEndOnce) {
  testing::TempDir dir;
  auto db = open(dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  NewRun n = run_of("auto_aaaaaaaa");
  n.params = *json::parse(R"({"who":"ada"})");
  n.project = "p1";
  // A name of 300 bytes is over the limit, so the stored one must be 200 bytes with the closing
  // "..." counted in.
  n.automation_name = std::string(300, 'n');
  auto made = insert(**db, n);
  // Two layers are checked: the outer one is false on an error, the inner one is empty when no row
  // was added because the slot was taken.
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().message());
  const RunRow r = **made;
  EXPECT_TRUE(std::regex_match(r.id, std::regex("^run_[0-9a-f]{12}$"))) << r.id;
  EXPECT_EQ(r.automation_name.size(), 200u);
  EXPECT_TRUE(r.automation_name.ends_with("..."));
  EXPECT_EQ(r.status, RunStatus::Queued);
  EXPECT_FALSE(r.ended_ms);

  auto running = update(**db, r.id, RunUpdate{.summary = "started", .status = RunStatus::Running}, 2000);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_FALSE(running->ended_ms);
  // This update carries no summary, so the "started" of the previous one has to survive it, while
  // the end time comes from the 3000 passed in.
  auto done = update(**db, r.id,
                     RunUpdate{.evidence = std::vector<std::string>{"id=auto_aaaaaaaa p=ada"},
                               .status = RunStatus::Succeeded},
                     3000);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->ended_ms, 3000);
  EXPECT_EQ(done->summary, "started");
  auto again = update(**db, r.id, RunUpdate{.status = RunStatus::Failed}, 4000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the run is already succeeded");
  EXPECT_EQ(update(**db, "run_000000000000", {}, 1).error().message(), "no such run: run_000000000000");

  const json::Value j = row_json(*done);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.as_object()) keys.push_back(k);
  // Comparing vectors makes the order of the keys part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "automationId", "automationName", "scope", "trigger", "params",
                                            "status", "reason", "startedAt", "endedAt", "summary", "error", "links",
                                            "evidence", "payload", "payloadTruncated", "note", "deleted"}));
  EXPECT_EQ(json::write(*j.find("params")), R"({"who":"ada"})");
  EXPECT_EQ(j.find("startedAt")->as_string(), "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(json::write(*j.find("evidence")), R"(["id=auto_aaaaaaaa p=ada"])");
}

TEST(RunLedger, SlotsPayloadsStreaksPagesAndInterruptions) {
  testing::TempDir dir;
  auto db = open(dir / "root");
  ASSERT_TRUE(db) << db.error().message();
  // One run per slot of an automation.
  NewRun slotted = run_of("auto_s", RunStatus::Skipped);
  slotted.slot_key = "cron:60";
  slotted.reason = SkipReason::Missed;
  auto first = insert(**db, slotted);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->ended_ms, 1000) << "a run recorded over ends when it starts";
  // The same automation and slot again is no error: the call succeeds and holds an empty optional.
  auto second = insert(**db, slotted);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(*slot_taken(**db, "auto_s", "cron:60"));

  // Payloads: 16384 bytes kept whole; one more cut and read as text.
  for (std::size_t size : {16384u, 16385u}) {
    NewRun p = run_of("auto_p", RunStatus::Succeeded);
    // The two quotes of the JSON form count towards the size, hence size - 2. At 16384 the text is
    // 16382 characters and comes back whole. At 16385 the written form is one byte too long, so
    // what comes back is its first 16384 bytes as a string.
    p.payload = json::Value(std::string(size - 2, 'x'));
    auto made = insert(**db, p);
    ASSERT_TRUE(made && *made);
    EXPECT_EQ((*made)->payload_truncated, size > 16384) << size;
    ASSERT_TRUE((*made)->payload->is_string());
    EXPECT_EQ((*made)->payload->as_string().size(), size > 16384 ? 16384u : 16382u) << size;
  }

  // The streak counts failures back to the newest success; skips do not break it.
  for (RunStatus s : {RunStatus::Failed, RunStatus::Succeeded, RunStatus::Failed, RunStatus::Skipped,
                      RunStatus::Failed, RunStatus::Cancelled, RunStatus::Failed})
    ASSERT_TRUE(insert(**db, run_of("auto_f", s)));
  // Read from the newest: failed (1), cancelled, failed (2), skipped, failed (3), then the success
  // stops the count. The oldest failure lies behind that success and is left out.
  EXPECT_EQ(*failure_streak(**db, "auto_f"), 3u);

  // Pages newest first, with no gaps or repeats.
  std::vector<std::string> seen;
  // Seven runs at three a page give pages of 3, 3 and 1. All seven share the same start time, so
  // paging has to keep their order without help from it. The loop's bound of five ends the test
  // even if a cursor kept coming back.
  RunQuery q{.automation = "auto_f", .limit = 3};
  for (int i = 0; i < 5; ++i) {
    auto p = page(**db, q);
    ASSERT_TRUE(p) << p.error().message();
    for (const auto& r : p->runs) seen.push_back(std::string(status_name(r.status)));
    if (!p->next_cursor) break;
    q.cursor = p->next_cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "cancelled", "failed", "skipped", "failed", "succeeded",
                                            "failed"}));
  // The bad cursors are an empty one, a lone sign, digits followed by a letter, and a number too
  // large for 64 bits.
  for (const char* bad : {"", "-", "12a", "99999999999999999999"})
    EXPECT_EQ(page(**db, RunQuery{.cursor = std::string(bad)}).error().kind, LedgerError::Kind::BadCursor) << bad;

  // Start-up ends what was left going.
  ASSERT_TRUE(insert(**db, run_of("auto_i", RunStatus::Running)));
  ASSERT_TRUE(insert(**db, run_of("auto_i", RunStatus::Queued)));
  ASSERT_TRUE(insert(**db, run_of("auto_i", RunStatus::Waiting)));
  // Succeeded is asked for too, and the database holds succeeded runs by now, yet the count must
  // be 2: a run that has ended is not ended again. The waiting run is not in the list and stays
  // unfinished.
  auto n = interrupt(**db, {RunStatus::Queued, RunStatus::Running, RunStatus::Succeeded}, 5000,
                     "REZ stopped while this was running, so how it ended is not known.");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto left = unfinished_of(**db, "auto_i");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().status, RunStatus::Waiting);

  // A removed automation's runs stay, flagged.
  EXPECT_EQ(*mark_deleted(**db, "auto_f", 6000), 7);
  EXPECT_TRUE((*latest(**db, "auto_f"))->deleted);
}

TEST(RunLedger, ByteCuts) {
  // The limit of five bytes includes the three dots, which leaves two bytes of text. In the last
  // case those two bytes are exactly one character, so none is split.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"}, {"abcdef", "ab..."}, {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9..."}};
  for (const auto& [in, want] : cases) EXPECT_EQ(truncate_bytes(in, 5), want) << in;
}

}  // namespace
}  // namespace rez::ledger
