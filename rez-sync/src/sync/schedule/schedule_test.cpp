// The schedule as its owner drives it: a manual instant, targets, events,
// ticks and outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "base/testing/testing.hpp"
#include "sync/schedule/schedule.hpp"

namespace rez::schedule {
namespace {

using namespace std::chrono_literals;

// A fixed instant keeps the tests independent of the real clock. It lies above zero, so adding
// Duration::max() to it really needs the clamp in later().
const Instant T0{std::chrono::hours(1)};
const std::vector<std::string> P3{"p1", "p2", "p3"};

// The lookup finds nothing, so REZ_SYNC_* variables set on the test machine cannot change the
// expected times.
ScheduleTimes defaults() {
  return times_from(ScheduleConfig{}, [](const char*) -> std::optional<std::string> { return std::nullopt; });
}

// Turns become short strings that show order, reason and look in one comparison: "ta/p1:start-up?"
// is a turn that looks first, and without the "?" it syncs at once.
std::vector<std::string> pairs(const std::vector<SyncAction>& acts) {
  std::vector<std::string> out;
  for (const auto& a : acts)
    out.push_back(a.target + "/" + a.project + ":" + std::string(reason_text(a.reason)) + (a.look_first ? "?" : ""));
  return out;
}

TEST(Schedule, EmptyWaitsForTheInterval) {
  Schedule s(defaults(), T0);
  EXPECT_TRUE(s.tick(T0, P3).empty());
  // Without a target the look timer, due after 60 s, is left out, so the wait is the full
  // interval.
  EXPECT_EQ(s.next_wake(T0), 10min);
}

TEST(Schedule, StartUpQueuesEveryPairSorted) {
  Schedule s(defaults(), T0);
  // tb is given before ta to show that the order comes from the sort and not from the list.
  s.set_targets({{"tb", true}, {"ta", false}});
  // A pair marked as differing needs no look, which is why ta/p2 alone comes out without "?".
  s.set_differs("ta", "p2", true);
  s.handle_event({Event::Kind::StartUp}, T0, P3);
  EXPECT_EQ(s.next_wake(T0), 0s);
  EXPECT_EQ(pairs(s.tick(T0, P3)),
            (std::vector<std::string>{"ta/p1:start-up?", "ta/p2:start-up", "ta/p3:start-up?", "tb/p1:start-up?",
                                      "tb/p2:start-up?", "tb/p3:start-up?"}));
  // A pair queued twice comes out once, under the reason that runs first.
  s.handle_event({Event::Kind::StartUp}, T0, P3);
  s.handle_event({Event::Kind::SyncNow, 0s, std::string("p1")}, T0, P3);
  // Only p1 takes part in this tick. The queued start-up turns of p2 and p3 are dropped for good,
  // not kept, so they do not turn up in the next tick.
  auto acts = s.tick(T0, {"p1"});
  EXPECT_EQ(pairs(acts), (std::vector<std::string>{"ta/p1:sync now", "tb/p1:sync now"}));
  // A pair in flight is never handed out.
  s.begin("ta", "p1");
  s.handle_event({Event::Kind::SyncNow}, T0, {"p1"});
  EXPECT_EQ(pairs(s.tick(T0, {"p1"})), (std::vector<std::string>{"tb/p1:sync now"}));
}

TEST(Schedule, MovedEventsCoalesce) {
  Schedule s(defaults(), T0);
  s.set_targets({{"f", true}});
  for (auto at : {0s, 5s, 12s}) s.handle_event({Event::Kind::Moved, 0s, std::string("p1"), "f"}, T0 + at, P3);
  // The first move at T0 sets the due time of 15 s; at 12 s, 3 s are left, although the last move
  // has only just come.
  EXPECT_EQ(s.next_wake(T0 + 12s), 3s);
  EXPECT_TRUE(s.tick(T0 + 14s, P3).empty());
  EXPECT_EQ(pairs(s.tick(T0 + 15s, P3)), (std::vector<std::string>{"f/p1:moved"}));
  // The turn handed out at 15 s took the change with it, so nothing is left a second later.
  EXPECT_TRUE(s.tick(T0 + 16s, P3).empty());
  // A project that does not take part keeps its change for later.
  s.handle_event({Event::Kind::Moved, 0s, std::string("p9"), "f"}, T0 + 20s, P3);
  EXPECT_TRUE(s.tick(T0 + 40s, P3).empty());
  // The move of p9 was due at 35 s, but the tick at 40 s did not name p9. It comes out as soon as
  // a tick does.
  EXPECT_EQ(pairs(s.tick(T0 + 41s, {"p9"})), (std::vector<std::string>{"f/p9:moved"}));
}

TEST(Schedule, IntervalLookAndSweep) {
  Schedule s(defaults(), T0);
  s.set_targets({{"f", true}, {"g", false}});
  s.set_differs("g", "p2", true);
  // The look (every minute) asks about every project of a remote target.
  EXPECT_EQ(s.next_wake(T0), 60s);
  // f is a folder and is passed over by the look. g/p2 is marked as differing, so it syncs without
  // looking.
  EXPECT_EQ(pairs(s.tick(T0 + 60s, {"p1", "p2"})),
            (std::vector<std::string>{"g/p1:schedule?", "g/p2:schedule"}));
  // The interval: remote pairs only where they differ; folders not before the sweep.
  auto acts = s.tick(T0 + 10min, {"p1", "p2"});
  // g/p2 is gathered twice, by the interval and by the look, and comes out once. f has no mark and
  // its sweep is due only at 30 minutes.
  EXPECT_EQ(pairs(acts), (std::vector<std::string>{"g/p1:schedule?", "g/p2:schedule"}));  // the look is due too
  s.set_differs("f", "p1", true);
  // The mark on f/p1 lets the interval take it before the sweep, while f/p2 still has to wait.
  EXPECT_EQ(pairs(s.tick(T0 + 20min, {"p1", "p2"})), (std::vector<std::string>{"f/p1:schedule", "g/p1:schedule?",
                                                                               "g/p2:schedule"}));
  // At half an hour the sweep takes every folder pair.
  EXPECT_EQ(pairs(s.tick(T0 + 30min, {"p1", "p2"})),
            (std::vector<std::string>{"f/p1:schedule", "f/p2:schedule?", "g/p1:schedule?", "g/p2:schedule"}));
}

TEST(Schedule, PausedLetsOnlySyncNowThrough) {
  ScheduleTimes t = defaults();
  t.paused = true;
  Schedule s(t, T0);
  s.set_targets({{"f", true}});
  s.set_differs("f", "p1", true);
  s.handle_event({Event::Kind::Moved, 0s, std::string("p1"), "f"}, T0, P3);
  s.handle_event({Event::Kind::StartUp}, T0, P3);
  s.handle_event({Event::Kind::Close}, T0, P3);
  // The pause turned the Close away before it could clear the mark.
  EXPECT_TRUE(s.differs("f", "p1"));
  EXPECT_TRUE(s.tick(T0 + 10min, P3).empty());
  // The only target is a folder, so the look does not shorten the wait; the tick set the interval
  // to T0 + 20 min without handing anything out.
  EXPECT_EQ(s.next_wake(T0 + 10min), 10min);  // the interval moved on
  s.handle_event({Event::Kind::SyncNow, 0s, std::string("p2")}, T0 + 10min, P3);
  EXPECT_EQ(pairs(s.tick(T0 + 10min, P3)), (std::vector<std::string>{"f/p2:sync now"}));
}

TEST(Schedule, CloseTakesThePairsThatDiffer) {
  Schedule s(defaults(), T0);
  s.set_targets({{"f", true}, {"g", false}});
  s.set_differs("g", "p3", true);
  s.set_differs("f", "p1", true);
  s.handle_event({Event::Kind::Close}, T0, P3);
  // Close clears the marks while queueing, before any tick has run.
  EXPECT_FALSE(s.differs("g", "p3"));
  // The turns follow the target id, f before g, though g was marked first.
  EXPECT_EQ(pairs(s.tick(T0, P3)), (std::vector<std::string>{"f/p1:close", "g/p3:close"}));
}

TEST(Schedule, PairBackoff) {
  ScheduleTimes long_timers = defaults();
  // Ten hours keep the interval and the look out of the way, so the pair's back-off alone sets
  // next_wake(). The waits in the loop add up to 910 s.
  long_timers.interval = long_timers.look = 10h;
  Schedule s(long_timers, T0);
  s.set_targets({{"g", false}});
  // timeout: 10, 20, 40, 80, 160, then 300 s.
  Instant now = T0;
  for (auto wait : {10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
    s.finish("g", "p1", TurnOutcome::failed(FailureKind::Timeout), now);
    EXPECT_EQ(s.next_wake(now), wait);
    // One second before the due time nothing may come out, which pins the wait from below; the
    // tick at the due time pins it from above.
    EXPECT_TRUE(s.tick(now + wait - 1s, {"p1"}).empty()) << wait.count();
    now = now + wait;
    auto acts = s.tick(now, {"p1"});
    ASSERT_FALSE(acts.empty()) << wait.count();
    EXPECT_EQ(acts[0].reason, SyncReason::Retry);
  }
  s.finish("g", "p1", TurnOutcome::ok(), now);
  // The success removed the pair's back-off, so no retry is left, and an hour later the long
  // timers are still not due.
  EXPECT_TRUE(s.tick(now + 1h, {"p1"}).empty());

  // auth stops the pair: looks pass it by; the interval frees it; sync now runs it.
  Schedule a(defaults(), T0);
  a.set_targets({{"g", false}});
  a.set_differs("g", "p1", true);
  a.finish("g", "p1", TurnOutcome::failed(FailureKind::Auth), T0);
  // The look at 60 s does gather g/p1, but the stopped pair is filtered out.
  EXPECT_TRUE(a.tick(T0 + 60s, {"p1"}).empty());
  // The interval lifts the stop, and the mark makes the pair a plain "schedule" turn without a
  // look.
  EXPECT_EQ(pairs(a.tick(T0 + 10min, {"p1"})), (std::vector<std::string>{"g/p1:schedule"}));
  a.finish("g", "p1", TurnOutcome::blocked(), T0 + 10min);
  // The look is due again at 11 minutes, and the blocked outcome holds the pair back just as the
  // auth failure did.
  EXPECT_TRUE(a.tick(T0 + 11min, {"p1"}).empty());
  a.handle_event({Event::Kind::SyncNow, 0s, std::string("p1")}, T0 + 11min, {"p1"});
  EXPECT_EQ(pairs(a.tick(T0 + 11min, {"p1"})), (std::vector<std::string>{"g/p1:sync now"}));
  // busy: 20 s.
  a.finish("g", "p1", TurnOutcome::busy(), T0 + 11min);
  // 20 s comes before the next look, which is 60 s away, so it is the wait reported.
  EXPECT_EQ(a.next_wake(T0 + 11min), 20s);
}

TEST(Schedule, TargetBackoffProbesOneProject) {
  Schedule s(defaults(), T0);
  s.set_targets({{"g", false}});
  s.set_differs("g", "p2", true);
  s.set_differs("g", "p3", true);
  s.begin("g", "p1");
  s.finish("g", "p1", TurnOutcome::failed(FailureKind::Offline), T0);
  EXPECT_TRUE(s.is_failing("g"));
  EXPECT_EQ(s.failing_targets(), std::vector<std::string>{"g"});
  // An offline failure is counted on the target, and its first wait of 30 s is shorter than the 60
  // s to the look.
  EXPECT_EQ(s.next_wake(T0), 30s);
  EXPECT_TRUE(s.tick(T0 + 29s, P3).empty());
  // One probe, for the smallest project that differs; the look's turns are dropped.
  EXPECT_EQ(pairs(s.tick(T0 + 60s, P3)), (std::vector<std::string>{"g/p2:retry"}));
  const Instant now = T0 + 60s;
  s.finish("g", "p2", TurnOutcome::failed(FailureKind::Offline), now);
  // The second failure doubled the wait to 60 s, so the target is not due again at this same
  // instant.
  EXPECT_TRUE(s.tick(now, P3).empty());
  // Focus below ten minutes queues nothing but lets the next tick probe.
  s.handle_event({Event::Kind::Focus, 60s}, now, P3);
  EXPECT_EQ(pairs(s.tick(now, P3)), (std::vector<std::string>{"g/p2:retry"}));
  // A success clears it and retries every other project.
  s.finish("g", "p2", TurnOutcome::ok(), now);
  EXPECT_FALSE(s.is_failing("g"));
  // p2 has just succeeded and is left out. p1 carries no mark and looks first; p3 is still marked
  // and syncs directly.
  EXPECT_EQ(pairs(s.tick(now, P3)), (std::vector<std::string>{"g/p1:retry?", "g/p3:retry"}));
}

TEST(Schedule, OfflineWaits) {
  Schedule s(defaults(), T0);
  // With a remote target the look at 60 s would hide the longer waits, as next_wake() returns the
  // earliest due time.
  s.set_targets({{"f", true}});  // a folder: no look to come first
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) {
    s.finish("f", "p1", TurnOutcome::failed(FailureKind::Offline), T0);
    waits.push_back(s.next_wake(T0));
  }
  // The wait is 30 s doubled per failure: the fifth gives 480 s, and the sixth would give 960 s
  // but is held at the cap of 600 s.
  EXPECT_EQ(waits, (std::vector<Duration>{30s, 60s, 120s, 240s, 480s, 600s, 600s}));
}

TEST(Schedule, TargetsRemovedTakeTheirState) {
  Schedule s(defaults(), T0);
  s.set_targets({{"f", true}, {"g", false}});
  s.set_differs("g", "p1", true);
  s.handle_event({Event::Kind::Moved, 0s, std::string("p1"), "g"}, T0, P3);
  s.handle_event({Event::Kind::StartUp}, T0, P3);
  s.finish("g", "p1", TurnOutcome::failed(FailureKind::Offline), T0);
  // Removing g must take its mark, its waiting move, its queued start-up turns and its back-off
  // along.
  s.set_targets({{"f", true}});
  EXPECT_FALSE(s.differs("g", "p1"));
  EXPECT_FALSE(s.is_failing("g"));
  // At 20 s the move on g would have been due, since the delay is 15 s; only the turns of f are
  // left.
  EXPECT_EQ(pairs(s.tick(T0 + 20s, P3)),
            (std::vector<std::string>{"f/p1:start-up?", "f/p2:start-up?", "f/p3:start-up?"}));
}

TEST(ScheduleRecord, Cases) {
  testing::RecordCases cases;
  cases.add<ScheduleConfig>("ScheduleConfig");
  EXPECT_GE(cases.run("rez-sync/src/sync/schedule/testdata/records.txt"), 7);
}

TEST(Schedule, TimesFromSettingsAndEnvironment) {
  EXPECT_EQ(config_from_setting(std::nullopt), ScheduleConfig{});
  EXPECT_EQ(config_from_setting("{\"intervalMinutes\":5}"), ScheduleConfig{});  // all four are required
  EXPECT_EQ(config_from_setting("{\"intervalMinutes\":5,\"onStartup\":false,\"onFocus\":true,\"paused\":true}"),
            (ScheduleConfig{5, false, true, true}));
  // The last two cases sit on either side of the 64-bit limit: 2^64 - 1 parses and is held at
  // Duration::max(), while 2^64 does not parse at all.
  struct Case {
    const char* text;
    std::optional<Duration> ms;
  } cases[] = {{"250", 250ms}, {" +250\n", 250ms}, {"0", 0ms}, {"-1", std::nullopt}, {"1.5", std::nullopt},
               {"", std::nullopt}, {"18446744073709551615", Duration::max()}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_env_ms(c.text), c.ms) << c.text;
  // The lookup covers all three outcomes: a valid number replaces the look, "soon" leaves the
  // coalesce time at 15 s, and the missing interval variable leaves the 3 minutes of the
  // configuration.
  auto t = times_from({3, true, false, false}, [](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "REZ_SYNC_LOOK_MS") return "1500";
    if (std::string(n) == "REZ_SYNC_COALESCE_MS") return "soon";
    return std::nullopt;
  });
  EXPECT_EQ(t.interval, 3min);
  EXPECT_EQ(t.look, 1500ms);
  EXPECT_EQ(t.coalesce, 15s);
  EXPECT_FALSE(t.on_focus);
  // An interval at the clock's end saturates instead of wrapping.
  t.interval = Duration::max();
  // The constructor calls later(T0, Duration::max()): the maximum less d is 0, T0 is above it, and
  // so the due time becomes Instant::max().
  Schedule s(t, T0);
  EXPECT_TRUE(s.tick(T0 + 1h, P3).empty());
}

TEST(Schedule, Rezdev) {
  // The lines build on one another: the interval of one minute counts from "at" 0, so the tick at
  // 2 ms reports 59998, and the offline failure at 3 ms then brings the wait down to 30000.
  const std::string in =
      "{\"at\":0,\"config\":{\"intervalMinutes\":1,\"onStartup\":true,\"onFocus\":true,\"paused\":false}}\n"
      "{\"at\":0,\"targets\":[{\"id\":\"f\",\"is_folder\":true},{\"id\":\"g\",\"is_folder\":false}]}\n"
      "{\"at\":1,\"event\":{\"kind\":\"StartUp\"},\"projects\":[\"p\"]}\n"
      "{\"at\":2,\"tick\":[\"p\"]}\n"
      "{\"at\":3,\"finish\":{\"target\":\"g\",\"project\":\"p\",\"outcome\":\"offline\"}}\n";
  auto r = testing::rezdev("sync schedule", in);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"at\":0,\"next_wake\":60000}\n"
            "{\"at\":0,\"next_wake\":60000}\n"
            "{\"at\":1,\"next_wake\":0}\n"
            "{\"at\":2,\"next_wake\":59998,\"actions\":[{\"target\":\"f\",\"project\":\"p\",\"look_first\":true,"
            "\"reason\":\"start-up\"},{\"target\":\"g\",\"project\":\"p\",\"look_first\":true,\"reason\":\"start-"
            "up\"}]}\n"
            "{\"at\":3,\"next_wake\":30000}\n");
  // The outcome is checked before the schedule is touched, so the missing target and project play
  // no part in this error.
  auto bad = testing::rezdev("sync schedule", "{\"at\":0,\"finish\":{\"outcome\":\"maybe\"}}\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("line 1: an outcome is ok"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace rez::schedule
