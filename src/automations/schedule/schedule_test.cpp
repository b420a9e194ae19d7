// The schedule trigger's time against the real zone tables (Debian tzdata
// through ICU): crons, intervals, one-off times, gaps and folds, missed
// fires and the tick's window, active hours, the checks' sentences.
#include "automations/schedule/schedule.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/time/time.hpp"

namespace rez::schedule {
namespace {

// The parse is dereferenced unchecked, so the literals passed here have to be valid RFC 3339
// texts.
std::int64_t utc_ms(const char* utc) { return *time::parse_rfc3339(utc); }
std::string text(std::int64_t ms) { return time::rfc3339_ms_from_unix_ms(ms); }

// Compiles a trigger that the test expects to be good. It uses EXPECT rather than ASSERT because a
// fatal assertion can only stand in a function returning void; the result is dereferenced either
// way, so pass only triggers that compile. The anchor matters to `every` triggers, whose fires are
// counted from it.
Compiled compiled(const std::string& trigger, std::int64_t anchor = 0) {
  auto c = compile(*json::parse(trigger), anchor);
  EXPECT_TRUE(c) << trigger << ": " << (c ? "" : c.error().message);
  return *c;
}

// Each case asks for the two fires after an instant and compares them as UTC texts. Berlin is two
// hours ahead in July, so its 02:00 is 00:00Z. A shorter or empty list in a case means the
// schedule has no further fire: an `at` yields one, and 30 February yields none.
TEST(ScheduleTimes, NextFiresInTheirZones) {
  struct Case {
    std::string trigger;
    const char* after;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"cron":"0 2 * * *","timezone":"Europe/Berlin"})", "2026-07-01T12:00:00Z",
       {"2026-07-02T00:00:00.000Z", "2026-07-03T00:00:00.000Z"}},
      {R"({"cron":"*/15 9-10 * * mon-fri","timezone":"UTC"})", "2026-11-06T10:50:00Z",  // a Friday
       {"2026-11-09T09:00:00.000Z", "2026-11-09T09:15:00.000Z"}},
      // The spring gap: 02:30 is 03:30 of the new time; the autumn fold: the first 02:30 only.
      {R"({"cron":"30 2 * * *","timezone":"Europe/Berlin"})", "2026-03-28T12:00:00Z",
       {"2026-03-29T01:30:00.000Z", "2026-03-30T00:30:00.000Z"}},
      {R"({"cron":"30 2 * * *","timezone":"Europe/Berlin"})", "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00.000Z", "2026-10-26T01:30:00.000Z"}},
      // Day of month or day of week when neither is starred.
      {R"({"cron":"0 0 13 * 5","timezone":"UTC"})", "2026-02-01T00:00:00Z",
       {"2026-02-06T00:00:00.000Z", "2026-02-13T00:00:00.000Z"}},
      {R"({"cron":"0 0 30 2 *","timezone":"UTC"})", "2026-01-01T00:00:00Z", {}},
      {R"({"every":"90m"})", "2026-01-01T00:00:00Z", {"2026-01-01T00:30:00.000Z", "2026-01-01T02:00:00.000Z"}},
      {R"({"at":"2026-11-01 09:00","timezone":"America/Mexico_City"})", "2026-01-01T00:00:00Z",
       {"2026-11-01T15:00:00.000Z"}},
  };
  for (const auto& c : cases) {
    // The anchor lies an hour before the `every` case's start: 23:00 plus 90 minutes gives 00:30,
    // plus 180 gives 02:00. Anchoring at the start itself would give 01:30 and 03:00.
    const Compiled s = compiled(c.trigger, utc_ms("2025-12-31T23:00:00Z"));
    std::vector<std::string> got;
    // With the largest instant as the bound, only the count of two or the schedule itself ends the
    // list, so the 30 February cron also proves that the search gives up.
    for (std::int64_t t : next_n(s, utc_ms(c.after), std::numeric_limits<std::int64_t>::max(), 2)) got.push_back(text(t));
    EXPECT_EQ(got, c.want) << c.trigger;
  }
}

// Pins the exact path and wording of the findings. An empty expected text means no finding at all,
// as in the last case, where an upper-case weekday name is accepted.
TEST(ScheduleTimes, TheSentencesOfWhatDoesNotRead) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"schedule","cron":"* * * *"})",
       R"(trigger.cron: a cron has five fields (minute hour day-of-month month day-of-week), got 4: "* * * *")"},
      {R"({"kind":"schedule","cron":"61 * * * *"})", R"(trigger.cron: minute: "61" is not between 0 and 59)"},
      {R"({"kind":"schedule","cron":"*/0 * * * *"})", R"(trigger.cron: minute: the step in "*/0" must be 1 or more)"},
      {R"({"kind":"schedule","cron":"5-1 * * * *"})", R"(trigger.cron: minute: the range "5-1" runs backwards)"},
      {R"({"kind":"schedule","cron":"1,,2 * * * *"})", R"(trigger.cron: minute: cannot read "")"},
      {R"({"kind":"schedule","every":"9s"})", "trigger.every: at least 10 seconds; 9s is shorter"},
      {R"({"kind":"schedule","every":"6 h"})", R"(trigger.every: an interval such as 6h, 90m or 30s (units s, m, h, d), got "6 h")"},
      {R"({"kind":"schedule","every":"367d"})", "trigger.every: at most a year"},
      {R"({"kind":"schedule","at":"tomorrow"})", R"(trigger.at: "tomorrow" is not a date and time (use 2026-11-01 09:00))"},
      {R"({"kind":"schedule","at":"2026-11-01T09:00:00Z"})",
       R"(trigger.at: "2026-11-01T09:00:00Z" is not a date and time (use 2026-11-01 09:00))"},
      {R"({"kind":"schedule","cron":"0 2 * * *","timezone":"Mars/Olympus"})",
       R"(trigger.timezone: "Mars/Olympus" is not a time zone this machine knows (use a name such as America/Mexico_City, Europe/Berlin or UTC))"},
      {R"({"kind":"schedule","cron":"0 2 * * MON","timezone":"Europe/Berlin"})", ""},
  };
  for (const auto& [trigger, want] : cases) {
    std::string got;
    // Findings are joined with "; " in the order returned, so an extra finding fails the
    // comparison as surely as a wrong sentence.
    for (const auto& [path, message] : validate(*json::parse(trigger))) got += (got.empty() ? "" : "; ") + path + ": " + message;
    EXPECT_EQ(got, want) << trigger;
  }
}

TEST(ScheduleTimes, MissedAndDueAtATick) {
  const Compiled every_minute = compiled(R"({"cron":"* * * * *","timezone":"UTC"})");
  // The half minute keeps the limits off the fires: ten minutes back is 11:50:30, and the
  // one-minute cutoff is 11:59:30. The fires 11:51 to 11:59 fall before the cutoff and 12:00 after
  // it.
  const std::int64_t now = utc_ms("2026-05-01T12:00:30Z");
  // Stopped for ten minutes: nine missed, the newest minute due.
  Window w = window(every_minute, now - 600'000, now, false, 30);
  ASSERT_TRUE(w.missed);
  EXPECT_EQ(w.missed->count, 9u);
  EXPECT_EQ(text(w.missed->first), "2026-05-01T11:51:00.000Z");
  EXPECT_EQ(text(w.missed->last), "2026-05-01T11:59:00.000Z");
  EXPECT_EQ(w.due, (std::vector<std::int64_t>{utc_ms("2026-05-01T12:00:00Z")}));
  // The newest missed fire, 11:59:00, is 90 seconds old: within a grace of 30 minutes, but outside
  // the grace of 0 tried below.
  EXPECT_TRUE(w.run_once);
  EXPECT_FALSE(window(every_minute, now - 600'000, now, true, 30).run_once) << "missed: skip";
  EXPECT_FALSE(window(every_minute, now - 600'000, now, false, 0).run_once)
      << "past the grace";
  // A year of minutes is counted, not walked.
  auto year = count_between(every_minute, utc_ms("2025-01-01T00:00:00Z"), utc_ms("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(year);
  // 365 days of 1,440 minutes make 525,600 fires; the tolerance of 300 allows for the estimate.
  EXPECT_NEAR(static_cast<double>(year->count), 525600.0, 300.0) << "an estimate beyond 5,001 fires";
  // The last fire is exact even when the count is estimated, and it equals the upper bound because
  // the range includes its end.
  EXPECT_EQ(text(year->last), "2026-01-01T00:00:00.000Z");
}

// Berlin is at UTC+2 on these dates. For a window that crosses midnight, the day list is matched
// against the day the window began, so Tuesday 03:00 belongs to Monday. In the last case the local
// time is 01:00, outside 9 to 17, so only the unreadable "9:00" can make it true.
TEST(ScheduleTimes, ActiveHours) {
  const Zone berlin = *zone_named("Europe/Berlin");
  struct Case {
    ActiveHours hours;
    const char* now;
    bool in;
  } cases[] = {
      {{"09:00", "17:00", {}}, "2026-05-04T08:30:00Z", true},   // 10:30 in Berlin
      {{"09:00", "17:00", {}}, "2026-05-04T15:30:00Z", false},  // 17:30
      {{"09:00", "17:00", {6, 7}}, "2026-05-04T08:30:00Z", false},  // a Monday
      {{"22:00", "06:00", {1}}, "2026-05-05T01:00:00Z", true},  // 03:00 Tuesday, the window began Monday
      {{"22:00", "06:00", {2}}, "2026-05-05T01:00:00Z", false},
      {{"9:00", "17:00", {}}, "2026-05-04T23:00:00Z", true},  // does not read: no restriction
  };
  for (const auto& c : cases) EXPECT_EQ(in_active_hours(c.hours, berlin, utc_ms(c.now)), c.in) << c.now;
}

}  // namespace
}  // namespace rez::schedule
