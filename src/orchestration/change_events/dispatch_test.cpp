// Matching, queueing and the outbox row's life over a real machine database,
// with the dispatcher's clock and sender replaced.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "orchestration/change_events/change_events.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/bus/bus.hpp"

using namespace rez;
using namespace rez::change_events;

namespace {

// Runs rules, events and outbox rows through the real store in a temporary root, calling
// dispatch_pass and dispatch_turn directly on the test's own thread. A test creates rules, matches
// an event against them, enqueues the result and then moves a local clock by hand, which the
// DispatchWorld lambdas read by reference. The sender is a lambda that counts, fails or throws.
// Outcomes are checked in the tables through a separate SQLite connection. No test here starts the
// dispatcher thread, so the wake inside enqueue has no effect.
RuleInput input_dispatch_test(const std::string& text) {
  auto r = json::read<RuleInput>(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : RuleInput{};
}

// The text in extra is spliced into the JSON as it stands, so it has to begin with a comma. The
// rule names the table tasks_v2 and still matches events whose entity is "tasks", because
// match_rules translates the table name first.
ChangeRule make_rule_dispatch_test(const fs::path& root, const std::string& name, const std::string& extra = "") {
  auto r = create_rule(root, input_dispatch_test(R"({"name":")" + name +
                                                 R"(","schema":"rez","table":"tasks_v2","ops":["update"])" + extra +
                                                 R"(,"target":{"kind":"internal"}})"));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : ChangeRule{};
}

// Leaves rid unset, so the payload's record is the item id "t1". The caller picks the event id;
// using the same one twice stands for the same change arriving twice.
ChangeEvent event_dispatch_test(const std::string& id, std::vector<std::string> fields = {"title"}) {
  ChangeEvent e;
  e.id = id;
  e.at = stamp_ms(1'700'000'000'123);
  e.entity = "tasks";
  e.fields = std::move(fields);
  e.source = "ui";
  e.project = "p1";
  e.item_id = "t1";
  return e;
}

// Rows of a query on the root's machine database, each row's columns
// joined with "|".
std::vector<std::string> rows_dispatch_test(const fs::path& root, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2((root / ".rez/rez.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle that has to be closed.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  // SQL that does not compile gives no rows rather than a test failure of its own, so compare
  // against rows that must exist.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        // A database NULL reads as the word NULL, which keeps it apart from an empty string.
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST(ChangeDispatch, PayloadAndBusEvent) {
  bus::ChangeNotice n;
  n.seq = 7;
  n.ts = 1'700'000'000'123;
  n.entity = "tasks";
  n.source = "ui";
  n.project = "p1";
  n.id = "t1";
  ChangeEvent e = event_from_bus("0123456789abcdef", n);
  // The id is the bus id and the sequence number joined by a colon.
  EXPECT_EQ(e.id, "0123456789abcdef:7");
  EXPECT_EQ(e.at, "2023-11-14T22:13:20.123Z");
  ChangeRule rule;
  rule.id = "r-1";
  rule.name = "R";
  // Compared as text, so this also fixes the order of the keys and that unset values are written
  // as null instead of being left out.
  EXPECT_EQ(json::write(payload(e, rule)),
            R"({"event":{"id":"0123456789abcdef:7","at":"2023-11-14T22:13:20.123Z","schema":"rez","table":"tasks",)"
            R"("op":"change","project":"p1","record":"t1","fields":[],"source":"ui","hlc":null,"device":null,)"
            R"("row":null,"old_row":null},"rule":{"id":"r-1","name":"R"}})");
  // One changed field turns the op from "change" into "update", and a rid takes the place of the
  // item id as the record.
  e.fields = {"title"};
  e.rid = "rid-1";
  const auto p = payload(e, rule);
  EXPECT_EQ(p.find("event")->find("op")->as_string(), "update");
  EXPECT_EQ(p.find("event")->find("record")->as_string(), "rid-1");
  // Only digits right after "http " count: text may follow them, but without any digit there is no
  // status.
  EXPECT_EQ(http_status_of("http 503"), 503);
  EXPECT_EQ(http_status_of("http 302: redirects are not followed"), 302);
  EXPECT_EQ(http_status_of("connection refused"), std::nullopt);
  EXPECT_EQ(http_status_of("http x"), std::nullopt);
}

TEST(ChangeDispatch, MatchQueuesOncePerRuleAndRecordsFilterFailures) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  const auto plain = make_rule_dispatch_test(root, "plain");
  // The event belongs to project p1, so this filter gives false: the rule is neither queued nor
  // recorded as failed.
  const auto other = make_rule_dispatch_test(root, "other project", R"(,"filter":"json_extract(new,'$.project') = 'p2'")");
  // A bare string is valid SQL, so the rule can be created; it fails only when evaluated, because
  // its result is text.
  const auto broken = make_rule_dispatch_test(root, "broken", R"(,"filter":"'x'")");
  // Deleting an unknown rule succeeds and leaves the three rules in place.
  ASSERT_TRUE(delete_rule(root, "missing"));
  auto rules = rules_cached(root);
  ASSERT_EQ(rules->size(), 3u);

  const auto e = event_dispatch_test("feed:1");
  const Matched m = match_rules(*rules, e);
  ASSERT_EQ(m.queued.size(), 1u);
  EXPECT_EQ(m.queued[0].first, plain.id);
  ASSERT_EQ(m.failed.size(), 1u);
  EXPECT_EQ(m.failed[0].second,
            "filter for rule 'broken' (" + broken.id + "): the filter does not give true or false");
  // The count covers new outbox rows only; the failed filter gets a delivery row but adds nothing
  // to it.
  EXPECT_EQ(enqueue(root, e, m), 1u);
  // The failures are left out this time, so the single delivery row checked below comes from the
  // first call.
  EXPECT_EQ(enqueue(root, e, Matched{m.queued, {}}), 0u);  // the same event again
  EXPECT_EQ(rows_dispatch_test(root, "select rule_id, state, attempts from change_outbox"),
            std::vector<std::string>{plain.id + "|queued|0"});
  // The outbox id is NULL because a rule whose filter failed never had a row in the outbox.
  EXPECT_EQ(rows_dispatch_test(root, "select rule_id, status, outbox_id, error from change_deliveries"),
            std::vector<std::string>{broken.id + "|error|NULL|" + m.failed[0].second});
  // An entity no rule watches matches nothing.
  auto files = e;
  files.entity = "files";
  EXPECT_TRUE(match_rules(*rules, files).queued.empty());
  (void)other;
}

TEST(ChangeDispatch, FailingTargetRetriesOnTheScheduleThenFails) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  const auto rule = make_rule_dispatch_test(root, "retry");
  const auto e = event_dispatch_test("feed:2");
  ASSERT_EQ(enqueue(root, e, match_rules(*rules_cached(root), e)), 1u);

  // Read after enqueue, which stamps the row with the real clock, so the row is already due at
  // this time.
  std::int64_t now = clock::now_unix_ms();
  int sends = 0;
  DispatchWorld world{[&] { return now; }, [&](const Target&, const json::Value& body) -> Sent {
                        ++sends;
                        EXPECT_EQ(body.find("rule")->find("id")->as_string(), rule.id);
                        return rez::fail("http 503");
                      }};
  std::vector<std::int64_t> waits;
  for (int pass = 0; pass < 5; ++pass) {
    const std::int64_t sleep = dispatch_pass(root, now, world);
    waits.push_back(sleep);
    // Moves the clock by exactly the returned wait. The sends fall at 0, 1, 5, 21 and 81 s, and
    // none comes early or is skipped.
    now += sleep;
  }
  EXPECT_EQ(sends, 5);
  // The last wait is the full hour: the fifth failure ended the row and nothing else is queued.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1'000, 4'000, 16'000, 60'000, 3'600'000}));
  EXPECT_EQ(rows_dispatch_test(root, "select state, attempts from change_outbox"),
            std::vector<std::string>{"failed|5"});
  EXPECT_EQ(rows_dispatch_test(root, "select status, http_status, error from change_deliveries order by id"),
            (std::vector<std::string>{"retry|503|http 503", "retry|503|http 503", "retry|503|http 503",
                                      "retry|503|http 503", "error|503|http 503"}));
}

TEST(ChangeDispatch, SuccessLeaseAndSwitchedOffRule) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  const auto keep = make_rule_dispatch_test(root, "keep");
  const auto gone = make_rule_dispatch_test(root, "gone");
  const auto e = event_dispatch_test("feed:3");
  ASSERT_EQ(enqueue(root, e, match_rules(*rules_cached(root), e)), 2u);
  // Removed after its row was queued, so the pass finds a claimed row without a rule.
  ASSERT_TRUE(delete_rule(root, gone.id));

  std::int64_t now = clock::now_unix_ms();
  int sends = 0;
  DispatchWorld world{[&] { return now; }, [&](const Target&, const json::Value&) -> Sent {
                        ++sends;
                        return std::optional<std::int64_t>(204);
                      }};
  EXPECT_EQ(dispatch_pass(root, now, world), 3'600'000);
  // Only the kept rule reaches the sender; the other row is failed before any send.
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(rows_dispatch_test(root, "select rule_id, state from change_outbox order by rule_id"),
            (std::vector<std::string>{gone.id + "|failed", keep.id + "|delivered"}));
  EXPECT_EQ(
      rows_dispatch_test(root, "select rule_id, status, http_status, error from change_deliveries order by rule_id"),
      (std::vector<std::string>{gone.id + "|error|NULL|the rule was removed or switched off before this was sent",
                                keep.id + "|ok|204|NULL"}));

  // A claimed row whose sender died comes back after the lease.
  const auto e2 = event_dispatch_test("feed:4");
  ASSERT_EQ(enqueue(root, e2, match_rules(*rules_cached(root), e2)), 1u);
  // Taken anew because enqueue used the real clock again, and the old value could lie before the
  // new row's due time.
  now = clock::now_unix_ms();
  DispatchWorld dies{[&] { return now; },
                     [&](const Target&, const json::Value&) -> Sent { throw std::runtime_error("sender died"); }};
  // dispatch_pass lets the exception through; it is dispatch_turn that catches.
  EXPECT_THROW((void)dispatch_pass(root, now, dies), std::runtime_error);
  // Row 3 follows the two rows of the first event. The claim has already counted an attempt,
  // though the send never finished, and the state stays queued while the lease runs.
  EXPECT_EQ(rows_dispatch_test(root, "select state, attempts from change_outbox where id = 3"),
            std::vector<std::string>{"queued|1"});
  now += 59'000;
  // The lease has 60'000 - 59'000 = 1'000 ms left, so the pass sends nothing and returns that
  // wait.
  EXPECT_EQ(dispatch_pass(root, now, world), 1'000);  // still leased
  EXPECT_EQ(sends, 1);
  // Exactly at the end of the lease the row can be claimed again, and that second claim makes the
  // attempts 2.
  now += 1'000;
  (void)dispatch_pass(root, now, world);
  EXPECT_EQ(sends, 2);
  EXPECT_EQ(rows_dispatch_test(root, "select state, attempts from change_outbox where id = 3"),
            std::vector<std::string>{"delivered|2"});
}

// The dispatcher thread's turn: a pass that throws is followed a second
// later, not after the hour of a quiet outbox; week-old rows are pruned once
// an hour has gone since the last prune, and only then.
TEST(ChangeDispatch, TurnAfterAFailedPassAndTheHourlyPrune) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  make_rule_dispatch_test(root, "turn");
  const auto e = event_dispatch_test("feed:5");
  ASSERT_EQ(enqueue(root, e, match_rules(*rules_cached(root), e)), 1u);

  std::int64_t now = clock::now_unix_ms();
  // Starts the prune's hour at the same moment as the row's lease, so both can be followed on one
  // clock.
  std::int64_t last_prune = now;
  DispatchWorld dies{[&] { return now; },
                     [&](const Target&, const json::Value&) -> Sent { throw std::runtime_error("sender died"); }};
  // The throw is swallowed and the first back-off step returned. The row stays claimed for 60 s.
  EXPECT_EQ(dispatch_turn(root, dies, last_prune), 1'000);

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root / ".rez/rez.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // One row is eight days old, past the seven that are kept, and one is an hour old. They are
    // written straight into the table because deliveries made by a pass carry the test's current
    // time.
    const std::string old = stamp_ms(now - 8LL * 24 * 3'600'000), fresh = stamp_ms(now - 3'600'000);
    const std::string sql = "insert into change_deliveries(rule_id, at, status) values ('r', '" + old +
                            "', 'ok'), ('r', '" + fresh + "', 'ok')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Counts only the two rows planted under rule 'r', so the delivery of the real rule does not
  // disturb the number.
  const auto kept = [&] { return rows_dispatch_test(root, "select count(*) from change_deliveries where rule_id = 'r'"); };
  int sends = 0;
  DispatchWorld ok{[&] { return now; }, [&](const Target&, const json::Value&) -> Sent {
                     ++sends;
                     return std::optional<std::int64_t>(200);
                   }};
  now += 59'999;  // within the hour, and the claimed row still leased
  EXPECT_EQ(dispatch_turn(root, ok, last_prune), 50);  // the lease ends 1 ms later; 50 ms at least
  EXPECT_EQ(kept(), std::vector<std::string>{"2"});
  // Brings the total to exactly 3'600'000 ms since last_prune, the first moment at which the prune
  // runs.
  now += 3'600'000 - 59'999;
  const std::int64_t hour_on = now;
  // One turn does both jobs: the row whose lease has ended is sent, then the old delivery is
  // pruned. With nothing left queued the wait is an hour.
  EXPECT_EQ(dispatch_turn(root, ok, last_prune), 3'600'000);
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(last_prune, hour_on);
  EXPECT_EQ(kept(), std::vector<std::string>{"1"});
}
