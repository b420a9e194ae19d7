// The supervisor with sources of the test's own, the fire limit, the glob
// rules and the rate window.
#include <gtest/gtest.h>

#include <atomic>

#include "automations/trigger_sources/glob.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/json/parse.hpp"

namespace rez::trigger_sources {
namespace {

// A source that counts its calls and fails its next `fail_left` starts. `limit` stands for its own
// fire limit, with 0 leaving the default in force.
struct Counting final : TriggerSource {
  std::string key;
  std::atomic<int> starts{0}, stops{0};
  std::atomic<int> fail_left{0};
  std::uint32_t limit = 0;
  explicit Counting(std::string k) : key(std::move(k)) {}
  std::string name() const override { return key; }
  Status start(const automations::AutomationEntry&, const EngineHandle&) override {
    ++starts;
    if (fail_left > 0) {
      --fail_left;
      return fail("the watch would not open");
    }
    return {};
  }
  void stop(const automations::AutomationEntry&) override { ++stops; }
  std::uint32_t fire_limit() const override { return limit; }
  std::optional<SourceHealth> health(const automations::AutomationEntry&) override {
    // Reports itself as not ok with fixed values, so the tests can tell the source's word from the
    // supervisor's record.
    return SourceHealth{false, "a note of the source", 5};
  }
};

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. `updated` is what the tests vary to change the fingerprint.
automations::AutomationEntry supervised(std::string id, std::string kind, std::string updated) {
  automations::AutomationEntry e;
  e.id = std::move(id);
  e.document = *json::parse(R"({"updatedAt":")" + updated + R"(","trigger":{"kind":")" + kind + R"("}})");
  return e;
}

// Time is passed to sync as plain numbers, so hours of back-off are walked through without
// sleeping.
TEST(TriggerSupervisor, StartsOnceRestartsOnChangeAndBacksOff) {
  auto src = std::make_shared<Counting>("sup-test-a");
  register_source(src);
  Supervisor sup;
  auto inbox = std::make_shared<Inbox>();
  std::vector<automations::AutomationEntry> list{supervised("auto_one001", "sup-test-a", "t1"),
                                                 supervised("auto_two001", "no-such-kind", "t1")};
  sup.sync(list, inbox, 1000);
  // The fingerprint is unchanged, so the second sync must leave the source alone.
  sup.sync(list, inbox, 2000);
  EXPECT_EQ(src->starts, 1);
  EXPECT_FALSE(sup.health_of("auto_two001"));  // no source: no status
  // The source's own word shows through a good start.
  auto h = sup.health_of("auto_one001");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_EQ(h->last_error, "a note of the source");
  EXPECT_EQ(h->last_event_ms, 5);

  // Only updatedAt differs, which is enough for one stop and one more start.
  list[0] = supervised("auto_one001", "sup-test-a", "t2");
  sup.sync(list, inbox, 3000);
  EXPECT_EQ(src->stops, 1);
  EXPECT_EQ(src->starts, 2);

  // Failing starts wait 30, 60, 120, 240 and then 300 s.
  list[0] = supervised("auto_one001", "sup-test-a", "t3");
  // More failures than the loop below uses up, so each attempt in it fails.
  src->fail_left = 100;
  std::int64_t now = 10'000;
  // Stops the good watch and makes the first failing start, which sets the retry to now + 30,000.
  sup.sync(list, inbox, now);
  for (std::int64_t wait : {30'000, 60'000, 120'000, 240'000, 300'000, 300'000}) {
    const int was = src->starts;
    // One millisecond before the retry time nothing may start; exactly at it, one attempt must.
    // That attempt fails in turn and sets the next, longer wait.
    sup.sync(list, inbox, now + wait - 1);
    EXPECT_EQ(src->starts, was) << wait;
    now += wait;
    sup.sync(list, inbox, now);
    EXPECT_EQ(src->starts, was + 1) << wait;
  }
  h = sup.health_of("auto_one001");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ok);
  EXPECT_EQ(h->last_error, "the watch would not open");
  EXPECT_EQ(backoff_ms(0), 30'000);
  EXPECT_EQ(backoff_ms(3), 240'000);
  EXPECT_EQ(backoff_ms(4), 300'000);
  // A count far above the cap checks that the shift stays bounded.
  EXPECT_EQ(backoff_ms(40), 300'000);

  // Gone from the list: stopped, and its status dropped.
  src->fail_left = 0;
  // The last failed attempt in the loop set a wait of 300 s, so this sync is the first allowed to
  // start again. It succeeds, which gives the empty list a running source to stop.
  now += 300'000;
  sup.sync(list, inbox, now);
  sup.sync({}, inbox, now);
  EXPECT_FALSE(sup.health_of("auto_one001"));
  EXPECT_FALSE(source_health("auto_one001"));  // no engine installed
}

// Fire counts are process-wide, so this test uses a key of its own.
TEST(TriggerSupervisor, FireLimitWindow) {
  auto src = std::make_shared<Counting>("sup-test-fire");
  register_source(src);
  int yes = 0;
  // The 31 calls fall between 1,000 and 1,030, in one window; the last one meets the default limit
  // of 30.
  for (int i = 0; i < 31; ++i) yes += allow_fire("sup-test-fire", 1'000 + i) ? 1 : 0;
  EXPECT_EQ(yes, 30);
  // The window opened at 1,000: 59,999 ms later it still holds, and at 60,000 ms a new one opens.
  EXPECT_FALSE(allow_fire("sup-test-fire", 60'999));
  EXPECT_TRUE(allow_fire("sup-test-fire", 61'000));
  // The window from 61,000 is long over at 200,000, so the count starts at zero under the new
  // limit of 2.
  src->limit = 2;
  EXPECT_TRUE(allow_fire("sup-test-fire", 200'000));
  EXPECT_TRUE(allow_fire("sup-test-fire", 200'001));
  EXPECT_FALSE(allow_fire("sup-test-fire", 200'002));
}

TEST(TriggerGlobs, PatternsAndPaths) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "a/b", true},        {"a*", "a/b", false},      {"a**", "a/b", true},      {"**/x", "x", true},
      {"**/x", "p/q/x", true},   {"**/x", "px", false},     {"?", "/", false},         {"", "", true},
      {"", "a", false},          {"Main*", "main.rs", false}, {"a?c", "abc", true},    {"*.md", "a.md", true},
      {"docs/**/*.md", "docs/a/b/c.md", true}, {"docs/**/*.md", "docs/c.md", true}, {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob::matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  // The repeated "./" is dropped before the slash rule is applied.
  EXPECT_TRUE(glob::matches_path("././src/*.rs", "src/lib.rs"));
  // Without a slash the pattern sees only "lib.rs"; with one, as in the next line, `*` has to
  // cover "deep/lib.rs" and fails at its slash.
  EXPECT_TRUE(glob::matches_path("*.rs", "src/deep/lib.rs"));
  EXPECT_FALSE(glob::matches_path("src/*.rs", "src/deep/lib.rs"));
  EXPECT_TRUE(glob::matches_path("/src/*.rs", "src/lib.rs"));
  // The leading slash ties the pattern to the top folder, although "lib.rs" alone would match the
  // file name.
  EXPECT_FALSE(glob::matches_path("/lib.rs", "src/lib.rs"));
}

TEST(TriggerPacing, RateWindowAndWake) {
  using C = RateWindow::Clock;
  const auto t0 = C::now();
  // With a maximum of zero even the first attempt is refused.
  RateWindow none(std::chrono::seconds(60), 0);
  EXPECT_FALSE(none.try_admit(t0));
  RateWindow two(std::chrono::seconds(60), 2);
  EXPECT_TRUE(two.try_admit(t0));
  EXPECT_TRUE(two.try_admit(t0 + std::chrono::milliseconds(10)));
  EXPECT_FALSE(two.try_admit(t0 + std::chrono::milliseconds(20)));
  // The first admission is exactly 60 s old and leaves the window; the second is 59,990 ms old and
  // stays, so one place is free.
  EXPECT_TRUE(two.try_admit(t0 + std::chrono::seconds(60)));

  WakeSignal w;
  // No wake is pending yet, so the wait runs out.
  EXPECT_FALSE(w.wait(std::chrono::milliseconds(1)));
  w.wake();
  // The wake came before the wait and is remembered, so nothing is lost when no one is waiting.
  EXPECT_TRUE(w.wait(std::chrono::milliseconds(1)));
  // A delayed wake is not woken before its delay, even by a later wake at once.
  w.wake(std::chrono::seconds(30));
  w.wake();
  EXPECT_FALSE(w.wait(std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace rez::trigger_sources
