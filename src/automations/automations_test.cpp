/*
 * Checks the small helpers around automations: one-line step summaries, commit JSON, the registry
 * tables, the engine slot, trigger checks, notice times and the state of event sources. The
 * registry and the notice map outlive a single call, so their tests read back what earlier lines
 * stored, and the order of the lines matters. Ownership is tested with weak pointers, which show
 * whether the registry has let go of an object.
 */
#include <gtest/gtest.h>

#include "automations/refs.hpp"
#include "automations/registry.hpp"
#include "automations/texts.hpp"
#include "base/json/write.hpp"

namespace rez {
namespace {

TEST(LoopStepRecord, ADetailOfSeveralLinesIsOneShortLine) {
  const automations::StepRecord r =
      automations::loop_step_record("nightly", "run the suite\n\n  then   report\n" + std::string(200, 'x'));
  // The line breaks, the indent and the runs of spaces each shrink to one space. The 200 trailing
  // x push the text past the cut, hence the dots and the bound of 83.
  EXPECT_EQ(r.kind, "loop");
  EXPECT_EQ(r.name, "nightly");
  EXPECT_EQ(r.summary.find('\n'), std::string::npos);
  EXPECT_TRUE(r.summary.starts_with("run the suite then report x")) << r.summary;
  EXPECT_TRUE(r.summary.ends_with("...")) << r.summary;
  EXPECT_LE(r.summary.size(), 80u + 3u);
  EXPECT_EQ(automations::loop_step_record("l", "  short \t one ").summary, "short one");
}

// A plain commit has no merge key at all, rather than a false one, so the same commit is written
// once with the flag and once without.
TEST(CommitJson, MergeKeyOnlyForMerges) {
  refs::Commit c{"abc", "Ann <a@x>", "2026-01-01T00:00:00Z", "Fix \"it\"", true};
  EXPECT_EQ(json::write(refs::commit_json(c)),
            R"({"sha":"abc","author":"Ann <a@x>","when":"2026-01-01T00:00:00Z","subject":"Fix \"it\"","merge":true})");
  c.merge = false;
  EXPECT_EQ(json::write(refs::commits_json({c})),
            R"([{"sha":"abc","author":"Ann <a@x>","when":"2026-01-01T00:00:00Z","subject":"Fix \"it\""}])");
}

// The name is what the registry finds it by; v tells two parts of the same name apart.
struct Part : automations::Named {
  Part(std::string n, int v) : n_(std::move(n)), v(v) {}
  std::string name() const override { return n_; }
  std::string n_;
  int v;
};

TEST(AutomationRegistry, ASecondRegistrationReplacesAndReleasesTheFirst) {
  auto a = std::make_shared<Part>("git-refs", 1);
  // The weak pointer does not keep the part alive. Once a is moved in, the registry holds the one
  // strong reference, so expiry proves that the second registration released it.
  std::weak_ptr<Part> weak = a;
  automations::register_first(std::move(a));
  automations::register_first(std::make_shared<Part>("git-refs", 2));
  EXPECT_TRUE(weak.expired());
  auto got = std::dynamic_pointer_cast<Part>(automations::find_first("git-refs"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->v, 2);
  EXPECT_FALSE(automations::find_second("git-refs"));  // the tables are apart

  automations::register_named("limit", 3);
  automations::register_named("limit", 4);
  EXPECT_EQ(std::any_cast<int>(automations::find_named("limit")), 4);
}

struct RunningEngine : automations::Engine {
  int id = 0;
};

TEST(AutomationRegistry, TheEngineSlotAndTriggerChecks) {
  EXPECT_FALSE(automations::engine()) << "no engine before it starts";
  auto e = std::make_shared<RunningEngine>();
  e->id = 7;
  std::weak_ptr<RunningEngine> weak = e;
  automations::set_engine(std::move(e));
  // This second owner keeps the engine alive past clear_engine, and the weak pointer expires only
  // once it is reset as well.
  auto held = std::dynamic_pointer_cast<RunningEngine>(automations::engine());
  ASSERT_TRUE(held);
  automations::clear_engine();
  EXPECT_FALSE(automations::engine());
  EXPECT_EQ(held->id, 7) << "a reference taken earlier stays usable";
  held.reset();
  EXPECT_TRUE(weak.expired());

  automations::register_first(std::make_shared<Part>("n8n", 1));
  automations::register_second(std::make_shared<Part>("webhook", 2));
  EXPECT_TRUE(automations::registered_action("n8n"));
  EXPECT_FALSE(automations::registered_action("webhook"));
  EXPECT_TRUE(automations::registered_trigger("webhook"));
  EXPECT_FALSE(automations::registered_trigger("nope"));

  EXPECT_FALSE(automations::trigger_check("schedule"));
  automations::register_trigger_check("schedule", [](const std::any&) {
    return std::vector<automations::TriggerProblem>{{"trigger.cron", "first"}};
  });
  // Registering the same kind again replaces the check instead of adding to it: one problem comes
  // back, the second one.
  automations::register_trigger_check("schedule", [](const std::any&) {
    return std::vector<automations::TriggerProblem>{{"trigger.timezone", "second"}};
  });
  auto check = automations::trigger_check("schedule");
  ASSERT_TRUE(check);
  auto problems = check(std::any());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].field, "trigger.timezone");
  EXPECT_FALSE(automations::trigger_check("event"));
  // A value registered under another name is no check.
  automations::register_named("event", 1);
  EXPECT_FALSE(automations::trigger_check("event"));
}

}  // namespace
}  // namespace rez

#include "automations/texts.hpp"

namespace rez::automations {
namespace {

TEST(AutomationTexts, SummaryLinesAndNoticeTimes) {
  EXPECT_EQ(summary_line("  a\n\n b  ", 300), "a b");
  // The limit counts the dots: 8 leaves 5 digits and three dots. A limit of 2 has no room for
  // text, yet the three dots still come out whole.
  EXPECT_EQ(summary_line("0123456789", 8), "01234...");
  EXPECT_EQ(summary_line("0123456789", 2), "...");
  // A two-byte character across the cut goes whole.
  EXPECT_EQ(summary_line("abcd\u00e9fghij", 8), "abcd...");
  // Fills the map with 5000 keys, all still held. The next new key, "last", empties it before
  // being stored, so k0 and k4999 are gone together while "last" reads 7.
  for (int i = 0; i < 5000; ++i) notice_set("k" + std::to_string(i), i);
  EXPECT_EQ(notice_since("k4999"), 4999);
  notice_set("last", 7);
  EXPECT_EQ(notice_since("last"), 7);
  EXPECT_FALSE(notice_since("k0")) << "a full map is emptied at once";
  EXPECT_FALSE(notice_since("k4999"));
  notice_clear("last");
  EXPECT_FALSE(notice_since("last"));
}

}  // namespace
}  // namespace rez::automations

namespace rez::automations {
namespace {

// The kind "event" opens every source, while "event:artifacts" opens that one alone and does
// nothing for n8n. Case counts, so "event:Bus" leaves bus unavailable.
TEST(EventSourceState, AvailableByTheWholeKindOrItsOwn) {
  struct Case {
    std::vector<std::string> kinds;
    std::string_view source;
    std::string want;
  } cases[] = {
      {{}, "bus", R"({"available":false,"reason":"coming"})"},
      {{"event"}, "deploy", R"({"available":true,"reason":null})"},
      {{"event:artifacts"}, "artifacts", R"({"available":true,"reason":null})"},
      {{"event:artifacts", "webhook"}, "n8n", R"({"available":false,"reason":"coming"})"},
      {{"event:Bus"}, "bus", R"({"available":false,"reason":"coming"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(event_source_state(c.kinds, c.source)), c.want) << c.source;
  EXPECT_EQ(std::size(kEventSources), 5u);
  EXPECT_EQ(kEventSources[0], "bus");
  EXPECT_EQ(kEventSources[4], "deploy");
}

}  // namespace
}  // namespace rez::automations
