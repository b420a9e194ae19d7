/*
 * Checks the run decision and the store helpers mostly with tables of inputs and expected results.
 * Two builders make definitions and run contexts in which no rule objects by default, so each row
 * sets only what it is about. Times come from a fixed instant or are passed in, apart from the
 * last check, which reads the real clock. Sentences are compared in full, so rewording one in the
 * guard means changing it here too.
 */
#include "automations/guard.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"

namespace rez::automations {
namespace {

// The present moment for the decision tests; last starts are written as distances from it, such as
// kNow - 59'999.
constexpr std::int64_t kNow = 1'800'000'000'000;

// One row of the decision table. Reason and sentence are empty for Run and Queue, since only a
// skip explains itself.
struct AdmitCase {
  const char* name;
  GuardInput def;
  RunContext ctx;
  Admit admit;
  const char* reason;
  const char* sentence;
};

// The defaults switch off the cooldown, leave maxPerDay unset and use a kind other than "agent",
// so the cap is 24 unless a row says otherwise.
GuardInput guard(std::string concurrency, std::uint64_t cooldown = 0, std::optional<std::uint64_t> max = {},
                 std::string kind = "script") {
  GuardInput g;
  g.concurrency = std::move(concurrency);
  g.cooldown_sec = cooldown;
  g.max_per_day = max;
  g.action_kind = std::move(kind);
  return g;
}

// Leaves `hours_apply` false and `outside` empty, so the window rules stay out of the way until a
// test turns them on.
RunContext context(std::uint32_t running, bool waiting = false, std::optional<std::int64_t> last = {},
                   std::uint32_t day = 0) {
  RunContext c;
  c.now_ms = kNow;
  c.running = running;
  c.waiting = waiting;
  c.last_start_ms = last;
  c.started_last_day = day;
  return c;
}

TEST(AdmitRun, FirstRuleThatAppliesDecides) {
  // Several rows break two rules at once to pin the order. "cooldown before cap" has 5 starts
  // against a limit of 1 and also a start 10 ms ago, and must name the cooldown. The two 60-second
  // rows sit on either side of the boundary, and the UINT64_MAX row fails if the arithmetic wraps
  // instead of saturating.
  const AdmitCase cases[] = {
      {"idle", guard("skip"), context(0), Admit::Run, "", ""},
      {"skip while going", guard("skip"), context(1), Admit::Skip, "concurrency",
       "a run of this automation is already going (concurrency: skip)"},
      {"queue while going", guard("queue"), context(1), Admit::Queue, "", ""},
      {"queue holds one", guard("queue"), context(1, true), Admit::Skip, "concurrency",
       "a run is going and one is already waiting (concurrency: queue holds one)"},
      {"cooldown 1 ms short", guard("queue", 60), context(0, false, kNow - 59'999), Admit::Skip, "cooldown",
       "within the cooldown of 60 s after the last run"},
      {"cooldown over", guard("queue", 60), context(0, false, kNow - 60'000), Admit::Run, "", ""},
      {"cooldown without a last run", guard("queue", 60), context(0), Admit::Run, "", ""},
      {"agent cap 6", guard("queue", 0, {}, "agent"), context(0, false, {}, 6), Admit::Skip, "cap",
       "the limit of 6 runs in 24 hours is reached"},
      {"agent under cap", guard("queue", 0, {}, "agent"), context(0, false, {}, 5), Admit::Run, "", ""},
      {"other cap 24", guard("queue"), context(0, false, {}, 24), Admit::Skip, "cap",
       "the limit of 24 runs in 24 hours is reached"},
      {"maxPerDay wins", guard("queue", 0, 2, "agent"), context(0, false, {}, 2), Admit::Skip, "cap",
       "the limit of 2 runs in 24 hours is reached"},
      {"cooldown before cap", guard("queue", 60, 1), context(0, false, kNow - 10, 5), Admit::Skip, "cooldown",
       "within the cooldown of 60 s after the last run"},
      {"skip before cooldown", guard("skip", 60), context(1, false, kNow - 10), Admit::Skip, "concurrency",
       "a run of this automation is already going (concurrency: skip)"},
      {"huge cooldown saturates", guard("queue", UINT64_MAX), context(0, false, kNow), Admit::Skip, "cooldown",
       "within the cooldown of 18446744073709551615 s after the last run"},
  };
  // The row's name is printed with each failure, since all rows share these three lines.
  for (const auto& c : cases) {
    const Admission a = admit_run(c.def, c.ctx);
    EXPECT_EQ(a.admit, c.admit) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.sentence, c.sentence) << c.name;
  }
}

TEST(AdmitRun, ActiveHoursOfTheGuardAndOfTheSchedule) {
  // With "skip" and one run going, a run that gets past the windows ends at "concurrency". That
  // reason therefore shows in each step below that the hours let it through.
  GuardInput def = guard("skip");
  def.active_hours = ActiveHours{"09:00", "17:00", {3, 1, 3, 9}};
  def.schedule_hours = ActiveHours{"22:00", "06:30", {}};
  // Collects the instant passed with each question, which reveals both how often a window was
  // asked about and for what time.
  std::vector<std::optional<std::int64_t>> asked;
  RunContext ctx = context(1);
  ctx.schedule_ms = kNow;
  bool guard_outside = true, schedule_outside = true;
  // The flags are captured by reference, so changing them later steers the answers without
  // building a new context. The two windows are told apart by their start time.
  ctx.outside = [&](const ActiveHours& w, std::optional<std::int64_t> at) {
    asked.push_back(at);
    return w.from == "09:00" ? guard_outside : schedule_outside;
  };
  // Active hours that do not apply to this run are not asked about.
  EXPECT_EQ(admit_run(def, ctx).reason, "concurrency");
  EXPECT_TRUE(asked.empty());

  ctx.hours_apply = true;
  // Both windows would object here, but the guard's own one comes first and returns, so there is
  // just one question, without an instant.
  Admission a = admit_run(def, ctx);
  EXPECT_EQ(a.reason, "inactive-hours");
  EXPECT_EQ(a.sentence, "outside the active hours (09:00 to 17:00 on mon, wed, this machine's clock)");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::nullopt);

  // Now the guard's window agrees and the schedule's objects. Its sentence lacks the words about
  // this machine's clock, and it is asked about kNow, the schedule time.
  guard_outside = false;
  a = admit_run(def, ctx);
  EXPECT_EQ(a.sentence, "outside the active hours (22:00 to 06:30)");
  EXPECT_EQ(asked.back(), kNow);

  schedule_outside = false;
  EXPECT_EQ(admit_run(def, ctx).reason, "concurrency");
  // Without a schedule time the schedule's window is not asked about.
  ctx.schedule_ms.reset();
  // Had the window been asked about, this flag would turn the reason into "inactive-hours".
  schedule_outside = true;
  EXPECT_EQ(admit_run(def, ctx).reason, "concurrency");
}

TEST(WindowText, DaysSortedOnceAndInRange) {
  // The third row shows that the times are copied without being read, and that a list with no
  // valid day yields no " on" part.
  const std::pair<ActiveHours, const char*> cases[] = {
      {{"09:00", "17:00", {3, 1, 3, 9}}, "09:00 to 17:00 on mon, wed"},
      {{"22:00", "06:30", {}}, "22:00 to 06:30"},
      {{"a", "b", {0, 8, -1}}, "a to b"},
      {{"00:00", "23:59", {7, 6, 5, 4, 3, 2, 1}}, "00:00 to 23:59 on mon, tue, wed, thu, fri, sat, sun"},
  };
  for (const auto& [w, text] : cases) EXPECT_EQ(window_text(w), text);
}

// The instants are made by mktime and read back with localtime_r, both in the machine's zone, so
// the results do not depend on where the test runs.
TEST(OutsideLocal, WindowsOfTheDayAndPastMidnight) {
  // Read in this machine's local time: build the instants from local times.
  const auto at = [](int wday_from_monday, int hour, int minute) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    // at(1, ...) falls on the 5th and at(2, ...) on the 6th, a Tuesday; the weekday number doubles
    // as the offset.
    t.tm_mday = 5 + wday_from_monday - 1;  // 2026-01-05 is a Monday
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value lets mktime work out whether summer time holds, instead of forcing one
    // answer.
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t)) * 1000;
  };
  // Rows at 09:00, 17:00 and 08:59 fix the edges of the window, and the two rows at 10:00 on a
  // Monday differ only in the listed day.
  struct Case {
    ActiveHours w;
    std::int64_t when;
    bool outside;
  } cases[] = {
      {{"09:00", "17:00", {}}, at(1, 9, 0), false},
      {{"09:00", "17:00", {}}, at(1, 17, 0), true},
      {{"09:00", "17:00", {}}, at(1, 8, 59), true},
      {{"09:00", "17:00", {2}}, at(1, 10, 0), true},
      {{"09:00", "17:00", {1}}, at(1, 10, 0), false},
      {{"22:00", "06:30", {1}}, at(1, 23, 0), false},
      {{"22:00", "06:30", {1}}, at(2, 5, 0), false},  // Monday's night runs into Tuesday
      {{"22:00", "06:30", {1}}, at(1, 5, 0), true},   // that is Sunday's night
      {{"22:00", "06:30", {}}, at(3, 12, 0), true},
      {{"9:00", "17:00", {}}, at(3, 3, 0), false},  // a time that does not read leaves nothing out
  };
  // The window's text and the instant are printed on failure to identify the row.
  for (const auto& c : cases)
    EXPECT_EQ(outside_local(c.w, c.when), c.outside) << window_text(c.w) << " at " << c.when;
}

// Starting from one matching row, each check departs in a single respect: no row, another id,
// reason or sentence, and another status.
TEST(SameSkip, EveryMemberMustMatch) {
  const LedgerRow row{"auto_a", "skipped", "cap", "the limit"};
  EXPECT_TRUE(same_skip(row, "auto_a", "cap", "the limit"));
  EXPECT_FALSE(same_skip(std::nullopt, "auto_a", "cap", "the limit"));
  EXPECT_FALSE(same_skip(row, "auto_b", "cap", "the limit"));
  EXPECT_FALSE(same_skip(row, "auto_a", "cooldown", "the limit"));
  EXPECT_FALSE(same_skip(row, "auto_a", "cap", "another"));
  EXPECT_FALSE(same_skip(LedgerRow{"auto_a", "ok", "cap", "the limit"}, "auto_a", "cap", "the limit"));
  // A missing sentence is compared with "" here, and a missing reason in the next check, because
  // absent and empty must not count as equal.
  EXPECT_FALSE(same_skip(LedgerRow{"auto_a", "skipped", "cap", std::nullopt}, "auto_a", "cap", ""));
  EXPECT_FALSE(same_skip(LedgerRow{"auto_a", "skipped", std::nullopt, "the limit"}, "auto_a", "", "the limit"));
}

// Parses a literal for the hash tests. EXPECT is used because ASSERT cannot return from a function
// with a result; on bad text the caller gets a default value and the test is already marked as
// failed.
json::Value doc_guard(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(DefinitionHash, StampsAndMemberOrderDoNotCount) {
  const std::string base = definition_hash(doc_guard(R"({"a":1,"b":{"y":[1,{"q":1,"p":2}],"x":"t"}})"));
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The SHA-256 of the canonical text {"a":1,"b":{"x":"t","y":[1,{"p":2,"q":1}]}}.
  EXPECT_EQ(base, "9fe24891069a7b82859fa2fb904aeea3beed24d019ddff6dfb8c29693ba2100b");
  // The members are swapped at the top, inside "b" and inside the object in the list, so sorting
  // has to reach every depth.
  EXPECT_EQ(definition_hash(doc_guard(R"({"b":{"x":"t","y":[1,{"p":2,"q":1}]},"a":1})")), base);
  // Both stamps are dropped whatever they hold; `createdAt` is not even a date here.
  EXPECT_EQ(definition_hash(doc_guard(
                R"({"updatedAt":"2026-01-01T00:00:00.000Z","a":1,"createdAt":"x","b":{"x":"t","y":[1,{"q":1,"p":2}]}})")),
            base);
  // Anything else changes it: a value, the order of a list, a stamp below the top.
  for (std::string_view other : {R"({"a":2,"b":{"y":[1,{"q":1,"p":2}],"x":"t"}})",
                                 R"({"a":1,"b":{"y":[{"q":1,"p":2},1],"x":"t"}})",
                                 R"({"a":1,"b":{"y":[1,{"q":1,"p":2}],"x":"t","updatedAt":"x"}})",
                                 R"({"a":1.0,"b":{"y":[1,{"q":1,"p":2}],"x":"t"}})"})
    EXPECT_NE(definition_hash(doc_guard(other)), base) << other;
}

TEST(ProjectRepoDir, SentencesForEveryWayItIsMissing) {
  testing::TempDir dir;
  // An existing plain file, for the case where the path is there but is not a folder.
  testing::write_file(dir / "file", "x");
  const std::string folder = dir.path().string();
  // Blank text trims to nothing and gets the same sentence as no repository. "repo" is refused for
  // being relative before the disk is looked at, so its sentence does not claim a missing folder.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt,
       "project 'p1' has no repository folder, and a project's automations are kept in its repository "
       "(.rez/automations). Set the repository in the Git tab, or make this a machine-wide automation"},
      {"  ",
       "project 'p1' has no repository folder, and a project's automations are kept in its repository "
       "(.rez/automations). Set the repository in the Git tab, or make this a machine-wide automation"},
      {"repo", "the repository path of project 'p1' must be absolute, not 'repo'"},
      {folder + "/gone", "there is no folder at " + folder + "/gone (the repository of project 'p1')"},
      {folder + "/file", "there is no folder at " + folder + "/file (the repository of project 'p1')"},
  };
  for (const auto& [repo, sentence] : cases) {
    auto r = project_repo_dir("p1", repo);
    // error() is read below, so the test stops here if a path was accepted.
    ASSERT_FALSE(r) << repo.value_or("(none)");
    EXPECT_EQ(r.error().message, sentence);
  }
  // The space and the newline around the path are trimmed, and the result is the bare folder.
  auto ok = project_repo_dir("p1", " " + folder + "\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->string(), folder);
}

TEST(NextStamp, GrowsPastThePreviousStamp) {
  const std::int64_t now = *time::parse_rfc3339("2026-03-04T05:06:07.089Z");
  // Rows with an older or unreadable previous stamp yield the present time. The one a millisecond
  // older also does, because its plus 1 ms equals now.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "2026-03-04T05:06:07.089Z"},
      {"2026-03-04T05:06:08.089Z", "2026-03-04T05:06:08.090Z"},  // a second ahead: that plus 1 ms
      {"2026-03-04T05:06:07.089Z", "2026-03-04T05:06:07.090Z"},  // same millisecond
      {"2026-03-04T05:06:07.088Z", "2026-03-04T05:06:07.089Z"},
      {"2020-01-01T00:00:00Z", "2026-03-04T05:06:07.089Z"},
      {"yesterday", "2026-03-04T05:06:07.089Z"},
  };
  for (const auto& [previous, stamp] : cases) EXPECT_EQ(next_stamp(previous, now), stamp) << previous.value_or("");
  // A moment before 1970 is raised to 0, so the stamp does not fall below the epoch.
  EXPECT_EQ(next_stamp(std::nullopt, -5), "1970-01-01T00:00:00.000Z");
  // Twice within one millisecond still grows.
  const std::string first = next_stamp(std::nullopt);
  // Comparing as text works because stamps of this fixed width sort in time order.
  EXPECT_GT(next_stamp(first), first);
}

}  // namespace
}  // namespace rez::automations
