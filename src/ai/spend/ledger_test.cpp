/*
 * Checks the ledger against a real SQLite file in a temporary directory: rows are validated and
 * booked once per key, and the running totals agree with the sums of the rows. Each test points
 * REZ_SPEND_DB at its own file before the first ledger call and unsets it at the end. In the
 * totals test a second, plain SQLite connection changes the file while the ledger's own stays
 * open.
 */
#include "ai/spend/ledger.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "ai/spend/filter.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(SpendLedger, RecordsOnceRefusesBadRowsAndSumsByPurpose) {
  testing::TempDir t;
  rez::env::set_process("REZ_SPEND_DB", (t.path() / "sub/spend.sqlite").c_str());
  spend::UsageBody b;
  b.key = "sidecall:a";
  b.source = "sdk";
  b.purpose = "judge";
  b.mechanism = "loopguard";
  b.cost_usd = 0.25;
  auto first = spend::record_usage(b);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->recorded);
  EXPECT_EQ(first->priced_by, "agent");
  // The same key with another cost: the answer must be the stored 0.25, so a repeat neither
  // replaces the row nor changes its price.
  b.cost_usd = 9;
  auto again = spend::record_usage(b);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->recorded);
  EXPECT_EQ(again->cost_usd, 0.25);
  b.key = "sidecall:b";
  // With no reported cost, no model and no tokens there is nothing to work a price out from; the
  // booking still succeeds, marked unpriced.
  b.cost_usd.reset();
  b.purpose = "summary";
  b.mechanism.reset();
  auto unpriced = spend::record_usage(b);
  ASSERT_TRUE(unpriced);
  EXPECT_EQ(unpriced->priced_by, "unpriced");
  struct Bad {
    void (*change)(spend::UsageBody&);
    const char* sentence;
  } bad[] = {
      {[](spend::UsageBody& x) { x.key = " "; }, "a usage row needs a key of 1 to 200 characters"},
      {[](spend::UsageBody& x) { x.source = "SDK"; }, "source is acp, gateway or sdk"},
      {[](spend::UsageBody& x) { x.purpose = "fun"; },
       "purpose is one of work, judge, proposer, handoff, scan, summary, graphify"},
      {[](spend::UsageBody& x) { x.mechanism = "x"; }, "mechanism is none or one of loopguard, facts, pruning, cache"},
      {[](spend::UsageBody& x) { x.cost_usd = 10000; }, "costUsd is 0 to 10000"},
  };
  // Each case starts from the good row b under an unused key, so its one change is the only reason
  // to refuse it. The key is set first because the first case replaces it with a blank one.
  for (const auto& c : bad) {
    spend::UsageBody x = b;
    x.key = "k";
    c.change(x);
    auto r = spend::record_usage(x);
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error().message, c.sentence);
  }
  auto l = spend::ensure_schema();
  ASSERT_TRUE(l) << l.error().message;
  std::string sql = "SELECT SUM(cost_usd) FROM usage WHERE purpose = ?1";
  // A failed query gives -1, which neither expected value equals. The 0.25 shows that the repeat's
  // 9 was not added; proposer has no rows, so its SUM is NULL and reads as 0.
  EXPECT_EQ(spend::query_sum(*l, sql, "judge").value_or(-1), 0.25);
  EXPECT_EQ(spend::query_sum(*l, sql, "proposer").value_or(-1), 0.0);
  rez::env::unset_process("REZ_SPEND_DB");
}

// Runs statements on a connection of its own: another writer of the file.
void other_writer(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Waits up to 5 seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  char* why = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &why), SQLITE_OK) << (why ? why : "") << " in " << sql;
  sqlite3_free(why);
  sqlite3_close(db);
}

// What the cap checks read, beside what summing the rows gives.
void expect_totals_match_rows(spend::Ledger& l, const std::string& step) {
  struct Scope {
    spend::SpendScope scope;
    std::string a, b, sum;
  } scopes[] = {
      {spend::SpendScope::day, "2026-12-01", "", "SELECT SUM(cost_usd) FROM usage WHERE day = ?1"},
      {spend::SpendScope::day, "2026-12-02", "", "SELECT SUM(cost_usd) FROM usage WHERE day = ?1"},
      {spend::SpendScope::orchestration, "o1", "", "SELECT SUM(cost_usd) FROM usage WHERE orchestration = ?1"},
      {spend::SpendScope::orchestration, "o2", "", "SELECT SUM(cost_usd) FROM usage WHERE orchestration = ?1"},
      {spend::SpendScope::node, "o1", "n1", "SELECT SUM(cost_usd) FROM usage WHERE orchestration = ?1 AND node = ?2"},
      {spend::SpendScope::node, "o1", "n2", "SELECT SUM(cost_usd) FROM usage WHERE orchestration = ?1 AND node = ?2"},
  };
  for (const auto& s : scopes) {
    auto kept = spend::spent_usd(l, s.scope, s.a, s.b);
    ASSERT_TRUE(kept) << kept.error().message;
    // An empty b marks a scope whose SQL uses only ?1, so just one parameter is passed.
    auto summed = s.b.empty() ? spend::query_usd(l, s.sum, {s.a}) : spend::query_usd(l, s.sum, {s.a, s.b});
    ASSERT_TRUE(summed);
    // The two figures may add the same doubles in a different order and differ in the last bits,
    // hence a tolerance.
    EXPECT_NEAR(*kept, *summed, 1e-9) << step << ": " << s.a << " " << s.b;
  }
}

TEST(SpendLedger, RunningTotalsFollowEveryWriterOfTheFile) {
  testing::TempDir t;
  const std::string path = (t.path() / "spend.sqlite").string();
  // A ledger written before the totals were kept: its rows are counted
  // when this process first opens it.
  other_writer(path,
               "CREATE TABLE usage (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, at TEXT NOT NULL, day TEXT NOT "
               "NULL, source TEXT NOT NULL, provider TEXT, agent_cli TEXT, model TEXT, session TEXT, project TEXT, "
               "orchestration TEXT, node TEXT, gateway TEXT, input INTEGER NOT NULL DEFAULT 0, output INTEGER NOT "
               "NULL DEFAULT 0, cache_read INTEGER NOT NULL DEFAULT 0, cache_write INTEGER NOT NULL DEFAULT 0, "
               "cost_usd REAL NOT NULL, priced_by TEXT NOT NULL);"
               "INSERT INTO usage (key, at, day, source, orchestration, node, cost_usd, priced_by) VALUES "
               "('old1', '2026-12-01T01:00:00Z', '2026-12-01', 'acp', 'o1', 'n1', 1.25, 'agent'),"
               "('old2', '2026-12-01T02:00:00Z', '2026-12-01', 'acp', NULL, NULL, 0.5, 'agent');");
  rez::env::set_process("REZ_SPEND_DB", path.c_str());
  auto l = spend::ensure_schema();
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(spend::spent_usd(*l, spend::SpendScope::day, "2026-12-01").value_or(-1), 1.75);
  expect_totals_match_rows(*l, "rows from before");

  // This process's own bookings, then another connection's inserts,
  // changes and removals: the totals stay the rows' sums after each.
  spend::UsageBody b;
  b.source = "gateway";
  b.orchestration = "o1";
  b.node = "n2";
  // A fixed time books the rows on 2026-12-02, whatever day the test runs.
  b.at = "2026-12-02T10:00:00Z";
  for (int i = 0; i < 10; ++i) {
    b.key = "gwb:" + std::to_string(i);
    b.cost_usd = 0.1;
    ASSERT_TRUE(spend::record_usage(b));
  }
  // Adding 0.1 ten times in plain doubles gives 0.9999999999999999, so this exact comparison also
  // demands a total without that drift.
  EXPECT_EQ(spend::spent_usd(*l, spend::SpendScope::day, "2026-12-02").value_or(-1), 1.0);
  expect_totals_match_rows(*l, "own bookings");
  // Each step works on the rows the earlier ones left, so their order matters. The second takes
  // old1 from 1.25 to 3.75 and gwb:1 from 0.1 to 0.3; the next three move rows between days,
  // orchestrations and nodes, where one total must fall as another rises or, for a NULL
  // orchestration, just fall.
  const char* steps[] = {
      ("INSERT INTO usage (key, at, day, source, orchestration, node, cost_usd, priced_by) VALUES "
       "('x1', '2026-12-02T11:00:00Z', '2026-12-02', 'sdk', 'o2', NULL, 3.5, 'agent')"),
      "UPDATE usage SET cost_usd = cost_usd * 3 WHERE key IN ('gwb:1', 'old1')",
      "UPDATE usage SET day = '2026-12-01', orchestration = 'o2' WHERE key = 'gwb:2'",
      "UPDATE usage SET node = 'n1' WHERE key = 'gwb:3'",
      "UPDATE usage SET orchestration = NULL WHERE key = 'gwb:4'",
      "DELETE FROM usage WHERE key IN ('gwb:5', 'old2')",
      "DELETE FROM usage WHERE orchestration = 'o1' AND node = 'n2'",
      "DELETE FROM usage",
  };
  for (const char* step : steps) {
    // This write does not go through record_usage, so the totals read on the older connection l
    // cannot depend on that function being called.
    other_writer(path, step);
    expect_totals_match_rows(*l, step);
  }
  // With no rows left the totals must be exactly 0, with no rounding remainder from the earlier
  // additions and removals.
  for (auto scope : {spend::SpendScope::day, spend::SpendScope::orchestration})
    EXPECT_EQ(spend::spent_usd(*l, scope, scope == spend::SpendScope::day ? "2026-12-02" : "o1").value_or(-1), 0.0);
  rez::env::unset_process("REZ_SPEND_DB");
}

}  // namespace
}  // namespace rez
