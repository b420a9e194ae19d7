/*
 * Exercises the checkpoint and loop status functions directly, with no server: literal values for
 * the pure ones, temporary folders for those that read or write files. Two small builders make
 * readings that differ just in the fields a case is about, and compare turns a pair of them into a
 * verdict. The larger rule sets are tables whose "what" text is printed on a failure, so a broken
 * rule is named by its case. The file tests build on what earlier steps in the same test left on
 * disk, so the order of their steps matters.
 */
#include "orchestration/run_checkpoints/run_checkpoints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::run_checkpoints {
namespace {

// The "at" text tells one run of a check from another: in the tables below "a" and "b" are two
// runs, and the same letter on both sides means that the check has not run again.
CheckReading check_run_checkpoints_run_checkpoints(const std::string& id, const std::string& state, std::optional<Counts> counts = std::nullopt,
                   std::optional<std::string> at = std::nullopt, bool stale = false) {
  CheckReading c;
  c.id = id;
  c.state = state;
  c.counts = counts;
  c.at = at;
  c.stale = stale;
  return c;
}

// Without a percentage the reading has no coverage at all, which is not the same as 0 percent:
// compare then has a missing side and gives no delta.
Reading reading(std::vector<CheckReading> checks, std::optional<double> pct = std::nullopt, std::uint64_t dirty = 0) {
  Reading r;
  r.name = "x";
  r.checks = std::move(checks);
  if (pct) r.coverage = Coverage{*pct, "lcov.info", 1};
  r.git.dirty_files = dirty;
  return r;
}

std::string verdict(const Reading& a, const Reading& b) { return compare(a, b).find("verdict")->as_string(); }

TEST(RunCheckpoints, NamesCountsAndCaptures) {
  for (const char* ok : {"release.2_rc-3", "now", "a"}) EXPECT_TRUE(check_name(ok)) << ok;
  // One name for each way to fail: a leading dot, no bytes, 61 bytes where 60 is the most, and a
  // byte outside the allowed set.
  for (std::string bad : {std::string(".x"), std::string(), std::string(61, 'a'), std::string("a b")})
    EXPECT_EQ(check_name(bad).error().message,
              "'" + bad + "' is not a checkpoint name: letters, digits, '-', '_' and '.', up to 60");
  // Whatever cannot be read as a number gives 0 and no error. The 21 digits are more than 64 bits
  // hold, so they become 0 and not a wrapped value, and a lone "+" has no digits after it.
  EXPECT_EQ(capture_number("+12"), 12u);
  EXPECT_EQ(capture_number("-3"), 0u);
  EXPECT_EQ(capture_number("123456789012345678901"), 0u);
  EXPECT_EQ(capture_number("+"), 0u);
  // Several summary lines are added up: 10 and 5 passed, 0 and 2 failed, 1 and 0 ignored give 15,
  // 2 and 1. The colour codes around the second line must not keep it from matching.
  EXPECT_EQ(counts_from_tail({"test result: ok. 10 passed; 0 failed; 1 ignored",
                              "\x1b[32mtest result: FAILED. 5 passed; 2 failed; 0 ignored\x1b[0m"}),
            (Counts{15, 2, 1}));
  // The total of 42 is not taken for a count, and skipped, which the line does not mention, stays
  // 0.
  EXPECT_EQ(counts_from_tail({"Tests:       2 failed, 40 passed, 42 total"}), (Counts{40, 2, 0}));
  EXPECT_EQ(counts_from_tail({"===== 3 passed, 1 skipped in 0.12s ====="}), (Counts{3, 0, 1}));
  // With no summary line there is no value at all, so a caller can tell "no counts found" from a
  // run of zero tests.
  EXPECT_FALSE(counts_from_tail({"nothing here"}));
}

TEST(RunCheckpoints, VerdictsOfComparisons) {
  struct Case {
    const char* what;
    Reading from, to;
    std::string verdict;
  };
  // Each row pins one rule. Coverage alone can decide, even by a tenth. The same "at" on both
  // sides is no new run, so nothing was measured. A check that disappeared outweighs another that
  // turned green. Between two green runs a drop from 120 to 100 passed is worse, and between two
  // red ones 5 failures down to 3 is better. Uncommitted files or a stale run leave a newer green
  // run unmeasured.
  const Case cases[] = {
      {"no checks", reading({}), reading({}), "unmeasured"},
      {"coverage fell", reading({}, 80.0), reading({}, 79.9), "worse"},
      {"same runs", reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "a")}), reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "a")}), "unmeasured"},
      {"a check gone", reading({check_run_checkpoints_run_checkpoints("t", "red", {}, "a"), check_run_checkpoints_run_checkpoints("u", "green", {}, "a")}),
       reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "b")}), "worse"},
      {"newly green", reading({check_run_checkpoints_run_checkpoints("t", "red", {}, "a")}), reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "b")}), "better"},
      {"passing lost", reading({check_run_checkpoints_run_checkpoints("t", "green", Counts{120, 0, 0}, "a")}),
       reading({check_run_checkpoints_run_checkpoints("t", "green", Counts{100, 0, 0}, "b")}), "worse"},
      {"red again, fewer failures", reading({check_run_checkpoints_run_checkpoints("t", "red", Counts{1, 5, 0}, "a")}),
       reading({check_run_checkpoints_run_checkpoints("t", "red", Counts{3, 3, 0}, "b")}), "better"},
      {"dirty tree", reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "a")}), reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "b")}, std::nullopt, 3),
       "unmeasured"},
      {"stale", reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "a")}), reading({check_run_checkpoints_run_checkpoints("t", "green", {}, "b", true)}), "unmeasured"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.from, c.to), c.verdict) << c.what;
  auto dirty = compare(reading({}), reading({}, 66.7, 3));
  EXPECT_EQ(json::write(*dirty.find("notMeasured")),
            R"js([{"check":"(the tree)","why":"3 file(s) are not committed, and no run says it saw them"}])js");
  EXPECT_EQ(json::write(*dirty.find("coverage")), R"({"from":null,"to":66.7})");
  // The delta is given to one decimal: 81.3 less 81.25 is about 0.05 and is written as 0.0, and
  // 81.4 less 81.2 is written as 0.2 without the binary remainder.
  EXPECT_EQ(json::write(*compare(reading({}, 81.25), reading({}, 81.3)).find("coverage")->find("delta")), "0.0");
  EXPECT_EQ(json::write(*compare(reading({}, 81.2), reading({}, 81.4)).find("coverage")->find("delta")), "0.2");
}

// A check that has not run is weighed only when the earlier reading holds a
// run of it.
TEST(RunCheckpoints, ChecksThatHaveNotRunAreWeighedOnlyAfterARun) {
  // This hides the file's builder of the same name inside the test and makes a single check, not a
  // whole reading.
  auto reading = [](std::string id, std::string state) {
    CheckReading c;
    c.id = std::move(id);
    c.state = std::move(state);
    return c;
  };
  // The id "c" is here twice, once run and once not: one run among the entries of an id is enough.
  const std::vector<CheckReading> from{reading("a", "green"), reading("b", "notRun"), reading("c", "red"),
                                           reading("c", "notRun")};
  // Entries are judged one by one, even when they share an id. The first "b" is dropped because
  // the earlier "b" never ran, and the last "b" is kept because it ran itself. "d" is dropped as
  // unknown to the earlier reading, and "running" counts as having run.
  const std::vector<CheckReading> to{reading("a", "notRun"), reading("b", "notRun"), reading("c", "notRun"),
                                         reading("d", "notRun"), reading("e", "running"), reading("b", "green")};
  std::vector<std::string> ids;
  // The pointers refer to elements of the vector passed as the second argument, so that vector has
  // to outlive them.
  for (const auto* c : weighed_checks(from, to)) ids.push_back(c->id + ":" + c->state);
  EXPECT_EQ(ids, (std::vector<std::string>{"a:notRun", "c:notRun", "e:running", "b:green"}));
  EXPECT_TRUE(weighed_checks(from, {}).empty());
}

TEST(RunCheckpoints, StoreAndCoverageFiles) {
  rez::testing::TempDir root;
  std::filesystem::create_directories(root / "p1");
  Reading a = reading({}, 50.0);
  a.name = "before";
  a.at_ms = 10;
  ASSERT_TRUE(save(root.path(), "p1", a));
  a.at_ms = 20;
  // Saving under a name already in use replaces the kept reading, so the list below holds one
  // entry, with the time 20.
  ASSERT_TRUE(save(root.path(), "p1", a));
  // An unreadable file is treated in two ways: list leaves it out and still succeeds, but load by
  // its name is an error. A name with no file is no error, just an empty result.
  rez::testing::write_file(root / "p1/.rez/checkpoints/stray.json", "not a reading");
  auto all = list(root.path(), "p1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].at_ms, 20);
  EXPECT_FALSE(*load(root.path(), "p1", "after"));
  EXPECT_FALSE(load(root.path(), "p1", "stray"));
  rez::testing::TempDir repo;
  // The carriage returns must not spoil the numbers, and "LF:x" must add nothing to the 3 lines
  // found: 2 of 3 gives 66.7.
  rez::testing::write_file(repo / "lcov.info", "SF:a\r\nLF:3\r\nLH:2\r\nLF:x\nend\n");
  auto cov = read_coverage(repo.path());
  ASSERT_TRUE(cov);
  EXPECT_EQ(cov->lines_pct, 66.7);
  EXPECT_EQ(cov->source, "lcov.info");
  // The root lcov.info is still there, so 91.5 shows that the summary file is preferred to it.
  rez::testing::write_file(repo / "coverage/coverage-summary.json", R"({"total":{"lines":{"pct":91.5}}})");
  EXPECT_EQ(read_coverage(repo.path())->lines_pct, 91.5);
}

// The repository's coverage files and the readings are anyone's to replace:
// a FIFO, a link to a device or a folder in their place is passed over
// without holding the caller, and the next file serves.
TEST(RunCheckpoints, WhatIsNotAPlainFileIsPassedOver) {
  namespace fs = std::filesystem;
  rez::testing::TempDir repo;
  fs::create_directories(repo / "coverage");
  // One of four lines hit is 25.0, so the number as well as the source shows that the reader got
  // as far as this file.
  rez::testing::write_file(repo / "lcov.info", "SF:a\nLF:4\nLH:1\nend_of_record\n");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> put;
  };
  // Each would trap a plain read in its own way: opening a FIFO waits for a writer, /dev/zero has
  // no end, and a folder has no bytes to read.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    for (const char* rel : {"coverage/coverage-summary.json", "coverage/lcov.info"}) {
      std::error_code ec;
      // Clears what the case before left in this place; for the link it removes the link and not
      // the device. In the first round there is nothing to remove, and the error code overload
      // keeps any failure from throwing.
      fs::remove_all(repo / rel, ec);
      c.put(repo / rel);
    }
    auto cov = read_coverage(repo.path());
    ASSERT_TRUE(cov) << c.what;
    EXPECT_EQ(cov->source, "lcov.info") << c.what;
    EXPECT_EQ(cov->lines_pct, 25.0) << c.what;
  }
  rez::testing::TempDir root;
  fs::create_directories(root / "p1/.rez/checkpoints");
  // A FIFO under a checkpoint's name counts as no checkpoint: load succeeds with an empty result,
  // unlike the plain file with bad content above, which is an error.
  ASSERT_EQ(::mkfifo((root / "p1/.rez/checkpoints/held.json").c_str(), 0600), 0);
  auto held = load(root.path(), "p1", "held");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
}


// How a seat's row is decided: a finding of the stall watch first, then a
// seat whose hooks say nothing, then silence past the limit by state.
TEST(LoopStatus, EachRuleOfASeatsRow) {
  constexpr std::int64_t limit = 10 * 60'000;
  struct Case {
    const char* what;
    SeatFacts facts;
    const char* status;
    const char* why;
  };
  // The optional arguments go by position as tool, stall and blocked_by, which is not the order of
  // the fields in SeatFacts, so a case that sets a later one has to pass nullopt for those before
  // it.
  auto facts = [](std::string agent, std::string state, bool hooked, std::int64_t silent,
                  std::optional<std::string> tool = std::nullopt, std::optional<std::string> stall = std::nullopt,
                  std::optional<std::string> blocked_by = std::nullopt) {
    SeatFacts f;
    f.agent = std::move(agent);
    f.state = std::move(state);
    f.hooked = hooked;
    f.silent_ms = silent;
    f.running_tool = std::move(tool);
    f.stall = std::move(stall);
    f.blocked_by = std::move(blocked_by);
    return f;
  };
  // The first case keeps only a pointer into this string, so it has to live as long as the table.
  const std::string same = "it made the same call 5 times in a row: Bash npm test";
  // Without hooks a codex seat is "no-hooks" in any state tried here, a claude seat only while
  // working or blocked. Silence of exactly 600,000 ms is still within the limit; one more is past
  // it, and the text still says 10 min because the part of a minute is dropped. A running call
  // turns "wedged" into "stale-tool", and an idle seat may be silent for long.
  const Case cases[] = {
      {"stalled while its events are fresh", facts("claude", "working", true, 1'000, std::nullopt, same), "stalled",
       same.c_str()},
      {"codex without hooks, idle", facts("codex", "idle", false, 0), "no-hooks",
       "this CLI runs no REZ hooks, so its tool calls cannot be read here; read its screen"},
      {"codex without hooks, done", facts("codex", "done", false, 0), "no-hooks",
       "this CLI runs no REZ hooks, so its tool calls cannot be read here; read its screen"},
      {"claude without hooks, working", facts("claude", "working", false, 0), "no-hooks",
       "no hook event has arrived from this seat, so its calls cannot be read; read its screen"},
      {"claude without hooks, blocked", facts("claude", "blocked", false, 0), "no-hooks",
       "no hook event has arrived from this seat, so its calls cannot be read; read its screen"},
      {"claude without hooks, idle", facts("claude", "idle", false, 0), "ok", ""},
      {"claude without hooks, unknown", facts("claude", "unknown", false, 0), "ok", ""},
      {"working, silent exactly the limit", facts("claude", "working", true, limit), "ok", ""},
      {"working, one ms past the limit", facts("claude", "working", true, limit + 1), "wedged",
       "it counts as working but has said nothing for 10 min"},
      {"working with a call running, past the limit", facts("claude", "working", true, limit + 1, "Bash"), "stale-tool",
       "its call of Bash has run for 10 min with no answer"},
      {"blocked 12 min with no text", facts("claude", "blocked", true, 12 * 60'000), "waiting",
       "it has waited on a prompt for 12 min"},
      {"blocked 12 min on a permission", facts("claude", "blocked", true, 12 * 60'000, std::nullopt, std::nullopt,
                                                "a permission prompt"),
       "waiting", "it has waited on a permission prompt for 12 min"},
      {"idle and silent for long", facts("claude", "idle", true, 100 * 60'000), "ok", ""},
  };
  for (const auto& c : cases) {
    const auto [status, why] = seat_verdict(c.facts, limit);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
  // Rows c and d are not "ok" and come first, in name order; then a and b, which were put in the
  // other way round, giving "cdab".
  std::vector<SeatStatus> rows(4);
  const char* names[] = {"b", "a", "c", "d"};
  const char* statuses[] = {"ok", "ok", "stalled", "no-hooks"};
  for (int i = 0; i < 4; ++i) rows[i].seat = names[i], rows[i].status = statuses[i];
  sort_rows(rows);
  std::string order;
  for (const auto& r : rows) order += r.seat;
  EXPECT_EQ(order, "cdab");
}

}  // namespace
}  // namespace rez::run_checkpoints
