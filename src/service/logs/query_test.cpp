/*
 * These tests drive the log query, post and clear functions against real files in a temporary
 * folder and against the in-memory ring that the whole process shares. A test that touches rows
 * makes a Fresh first, so that it starts with its own folder and an empty ring. Rows then come
 * either from files written by hand through line_query or from the logger itself, and a flush
 * brings the logger's rows to disk before the files are compared with the ring. Where file days
 * matter, a ManualClock fixed at kNoon decides which file counts as today's.
 */
#include "base/env/env.hpp"
#include "service/logs/query.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

using namespace rez;
namespace fs = std::filesystem;

namespace {

// A private log folder and an empty ring for one test.
struct Fresh {
  // As a member, the folder outlives the destructor's body, so the last flush still finds it in
  // place.
  rez::testing::TempDir dir;
  Fresh() {
    // The variable is set before the flush, and the ring is emptied last, so rows left by an
    // earlier test are not counted in this one.
    rez::env::set_process("REZ_LOG_DIR", dir.path().c_str());
    logs::flush(std::chrono::seconds(5));
    logs::clear_ring();
  }
  ~Fresh() {
    // Rows still waiting are flushed while the variable names this test's folder; unsetting it
    // first could send them elsewhere.
    logs::flush(std::chrono::seconds(5));
    rez::env::unset_process("REZ_LOG_DIR");
  }
};

// One file line as the logger would write it. Level and source are fixed at warn and ui, so these
// rows match a search for source UI and never one for level error. The newline is added here
// because render gives the row without one.
std::string line_query(std::string id, std::string ts, std::string scope, std::string message) {
  logs::Entry e;
  e.id = std::move(id);
  e.ts = std::move(ts);
  e.level = logs::Level::Warn;
  e.source = "ui";
  e.scope = std::move(scope);
  e.message = std::move(message);
  return logs::render(e) + "\n";
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> messages(const logs::Found& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rows) out.push_back(r.message);
  return out;
}

// A refused query fails the test but still yields a default filter, so the caller goes on without
// reading a value that is not there. An ASSERT would not compile here, because it returns void.
logs::LogFilter filter(logs::LogsQuery q) {
  auto f = logs::filter_of(q);
  EXPECT_TRUE(f) << (f ? "" : f.error());
  return f ? *f : logs::LogFilter{};
}

// Level and source stay plain text, unlike in logs::Entry, so that post itself has to parse and
// check them.
logs::PostEntry entry(std::string level, std::string source, std::string message) {
  logs::PostEntry e;
  e.level = std::move(level);
  e.source = std::move(source);
  e.scope = "post-test";
  e.message = std::move(message);
  return e;
}

// 2026-12-31T12:00:00.000Z
constexpr std::int64_t kNoon = 1798718400000;

}  // namespace

TEST(LogQuery, ChecksRunInOrderAndLimitsAreClamped) {
  // An absent limit gives 200, while an empty one is refused. Numbers are clamped to 1 through
  // 2000: the largest 64-bit value still parses and becomes 2000, and one more overflows and is
  // refused. Level is checked before source and source before limit, so the case with three bad
  // members reports only the level.
  struct Case {
    logs::LogsQuery q;
    std::string error;      // empty: accepted
    std::size_t limit = 0;  // when accepted
  } cases[] = {
      {{}, "", 200},
      {{.limit = "0"}, "", 1},
      {{.limit = "5000"}, "", 2000},
      {{.limit = "+7"}, "", 7},
      {{.limit = "18446744073709551615"}, "", 2000},
      {{.limit = "18446744073709551616"}, "limit must be a number"},
      {{.limit = "-1"}, "limit must be a number"},
      {{.limit = "abc"}, "limit must be a number"},
      {{.limit = ""}, "limit must be a number"},
      {{.limit = "+"}, "limit must be a number"},
      {{.limit = " 7"}, "limit must be a number"},
      {{.level = " WARN", .source = "Hook"}, "", 200},
      {{.level = ""}, "unknown level ''"},
      {{.level = "fatal", .source = "nope", .limit = "x"}, "unknown level 'fatal'"},
      {{.source = "nope", .limit = "x"}, "unknown source 'nope'"},
      {{.source = "service"}, "", 200},  // the service's rows can be searched for
  };
  for (const auto& c : cases) {
    auto f = logs::filter_of(c.q);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error();
      EXPECT_EQ(f->limit, c.limit);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), c.error);
    }
  }
}

// Rows are compared with since as text, so the spelling matters. Without the added milliseconds,
// "00:00:00Z" would sort after "00:00:00.000Z", because '.' comes before 'Z', and a row of exactly
// that moment would be missed.
TEST(LogQuery, SinceMeansOneMomentInItsThreeSpellings) {
  struct Case {
    const char* since;
    const char* as;
  } cases[] = {
      {"1756771200000", "2025-09-02T00:00:00.000Z"},
      {" +1756771200000 ", "2025-09-02T00:00:00.000Z"},
      {"2025-09-02T00:00:00Z", "2025-09-02T00:00:00.000Z"},
      {"2025-09-02T00:00:00.000Z", "2025-09-02T00:00:00.000Z"},
      {"2025-09-02T02:00:00+02:00", "2025-09-02T02:00:00+02:00"},  // compared as text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::normalize_since(c.since), c.as) << c.since;
}

TEST(LogQuery, AnOldSinceReadsYesterdaysAndTodaysFilesButNoEarlierOnes) {
  Fresh fresh;
  // The clock stands still at noon on 31 December, so the ring's rows get exactly the time of the
  // "tie" row, and the files of the 30th and 31st are yesterday's and today's.
  clock::ManualClock clk(kNoon);
  const fs::path dir = fresh.dir.path();
  rez::testing::write_file(dir / "app-2026-12-29.jsonl", line_query("1", "2026-12-29T10:00:00.000Z", "f", "too old"));
  // The broken line sits between two good rows, so the test also shows that reading goes on after
  // a line that does not parse.
  rez::testing::write_file(dir / "app-2026-12-30.jsonl",
                           line_query("2", "2026-12-30T10:00:00.000Z", "f", "yesterday") + "not a row\n" +
                               line_query("3", "2026-12-30T23:00:00.000Z", "f", "late yesterday"));
  // A Windows line end, and a row of the same time as the ring's rows.
  std::string today = line_query("4", "2026-12-31T09:00:00.000Z", "f", "this morning");
  // Puts the carriage return just before the final newline, which is the last character of the
  // line.
  today.insert(today.size() - 1, "\r");
  rez::testing::write_file(dir / "app-2026-12-31.jsonl", today + line_query("5", "2026-12-31T12:00:00.000Z", "f", "tie"));

  logs::write_entry(logs::Level::Warn, "ui", "f", "ring one");
  logs::write_entry(logs::Level::Error, "cli", "http", "request timeout on /api/x");
  // From here the two ring rows exist both in memory and in today's file, so the totals below
  // would be too high if a row were counted twice.
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));  // today's file now holds the ring's rows too

  // No since: the ring alone.
  auto all = logs::query(filter({}));
  EXPECT_EQ(all.total, 2u);
  // Both rows carry the same time, and they come out in the order they were written.
  EXPECT_EQ(messages(all), (std::vector<std::string>{"ring one", "request timeout on /api/x"}));

  // An old since: the files of yesterday and today, each row once, newest
  // first; among equal times the ring's rows come first.
  for (const char* since : {"2026-12-30T00:00:00Z", "1798588800000", ""}) {
    // Six is two ring rows, two more from today's file and two from yesterday's. An empty since
    // sets no lower bound in time, so there only the choice of files keeps "too old" out.
    auto f = logs::query(filter({.since = since}));
    EXPECT_EQ(messages(f), (std::vector<std::string>{"ring one", "request timeout on /api/x", "tie", "this morning",
                                                     "late yesterday", "yesterday"}))
        << since;
    EXPECT_EQ(f.total, 6u);
  }
  // Noon on the 30th drops the 10:00 row and leaves five. The total counts the matches before the
  // limit cuts the rows to two.
  auto late = logs::query(filter({.since = "2026-12-30T12:00:00.000Z", .limit = "2"}));
  EXPECT_EQ(late.total, 5u);
  EXPECT_EQ(late.rows.size(), 2u);

  // Searches: q in lower case over message and scope; scope exactly.
  EXPECT_EQ(messages(logs::query(filter({.q = "TIMEOUT"}))), std::vector<std::string>{"request timeout on /api/x"});
  // No message contains "htt", so this hit comes through the scope "http". The exact scope search
  // on the next line finds nothing, because there the case counts.
  EXPECT_EQ(messages(logs::query(filter({.q = "HTT"}))), std::vector<std::string>{"request timeout on /api/x"});
  EXPECT_EQ(logs::query(filter({.scope = "HTTP"})).total, 0u);
  EXPECT_EQ(messages(logs::query(filter({.level = "error"}))), std::vector<std::string>{"request timeout on /api/x"});
  EXPECT_EQ(messages(logs::query(filter({.source = "UI", .since = ""}))),
            (std::vector<std::string>{"ring one", "tie", "this morning", "late yesterday", "yesterday"}));
  // None of these rows has a project, and a row without one does not match a project filter.
  EXPECT_EQ(logs::query(filter({.project_id = "p1"})).total, 0u);
}

TEST(LogQuery, PostsRecordInOrderUntilTheFirstRefusal) {
  Fresh fresh;
  logs::PostBody many;
  // One entry over the limit refuses the whole call before anything is recorded, unlike a bad
  // entry further down, which keeps those ahead of it.
  for (int i = 0; i < 51; ++i) many.entries.push_back(entry("info", "ui", "many " + std::to_string(i)));
  auto r = logs::post(many);
  EXPECT_EQ(r.refusal, "at most 50 entries per call");
  EXPECT_EQ(r.accepted, 0u);
  EXPECT_TRUE(logs::ring_snapshot().empty());

  struct Case {
    std::vector<logs::PostEntry> entries;
    std::optional<std::string> refusal;
    std::size_t accepted;
  } cases[] = {
      {{entry("info", "ui", "a1"), entry("warn", "cli", "a2"), entry("fatal", "ui", "a3"), entry("info", "ui", "a4")},
       "unknown level 'fatal'", 2},
      {{entry("WARN ", " UI", "b1"), entry("error", "Hook", "b2"), entry("info", "MCP\t", "b3")}, std::nullopt, 3},
      {{entry("info", "daemon", "c1")}, "unknown source 'daemon'", 0},
      {{entry("info", "ui", "d1"), entry("info", " Service", "d2")}, "source must be ui, mcp, cli, or hook", 1},
  };
  // Accepted counts the entries ahead of the first bad one: a3 is refused, so a1 and a2 stay and
  // a4 is never looked at. Level and source are trimmed and lower-cased first. " Service" is
  // therefore a known source, but one that a post may not use, and gets a different message from
  // "daemon".
  for (const auto& c : cases) {
    auto got = logs::post(logs::PostBody{c.entries});
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_EQ(got.accepted, c.accepted);
  }
  std::vector<std::string> seen;
  for (const auto& e : logs::ring_snapshot())
    seen.push_back(std::string(logs::level_name(e.level)) + " " + e.source + " " + e.message);
  // The ring gathers the rows of all four calls: two, three, none and one.
  EXPECT_EQ(seen, (std::vector<std::string>{"info ui a1", "warn cli a2", "warn ui b1", "error hook b2", "info mcp b3",
                                            "info ui d1"}));

  // The optional members reach the row unchanged; the detail is redacted.
  auto body = json::read<logs::PostBody>(
      R"({"entries":[{"level":"info","source":"ui","scope":"post-full","message":"m","detail":{"token":"t","n":1},
          "projectId":"p1","tabId":"t1","route":"GET /x","status":404,"extra":true}]})");
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(logs::post(*body).accepted, 1u);
  auto rows = logs::query(filter({.scope = "post-full", .project_id = "p1"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_TRUE(logs::render(rows.rows[0]).ends_with(
      R"("message":"m","detail":{"token":"[redacted]","n":1},"projectId":"p1","tabId":"t1","route":"GET /x","status":404})"))
      << logs::render(rows.rows[0]);
  // In turn: the message is missing, the status is out of range, and entries is an object instead
  // of an array.
  for (const char* bad : {R"({"entries":[{"level":"info","source":"ui","scope":"s"}]})",
                          R"({"entries":[{"level":"info","source":"ui","scope":"s","message":"m","status":70000}]})",
                          R"({"entries":{}})"})
    EXPECT_FALSE(json::read<logs::PostBody>(bad)) << bad;
}

TEST(LogQuery, AClearEmptiesTheRingAndTheFilesOnly) {
  Fresh fresh;
  clock::ManualClock clk(kNoon);
  const fs::path dir = fresh.dir.path();
  rez::testing::write_file(dir / "app-2026-12-30.jsonl", line_query("2", "2026-12-30T10:00:00.000Z", "f", "yesterday"));
  rez::testing::write_file(dir / "notes.jsonl", "x\n");
  rez::testing::write_file(dir / "crash-1.txt", "kept");
  logs::warn("clear-test", "in the ring");
  // The row must be in today's file before the clear, so that the clear has both a ring row and a
  // file row to remove.
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  ASSERT_EQ(logs::query(filter({.since = ""})).total, 2u);

  logs::clear();
  EXPECT_TRUE(logs::ring_snapshot().empty());
  EXPECT_EQ(logs::query(filter({.since = "2020-01-01T00:00:00Z"})).total, 0u);
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(dir)) left.push_back(f.path().filename().string());
  // The clear goes by the .jsonl ending and not by the app-date name: notes.jsonl is gone too,
  // while the crash text stays.
  EXPECT_EQ(left, std::vector<std::string>{"crash-1.txt"});
}
