// Which held events have been quiet long enough to start their run.
#include "automations/engine/due_events.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::automation_engine {
namespace {

// The cases share one event and one trigger, so only the time, the slowness and what a test
// changes afterwards decide whether one is due.
EventRegistration holding(std::int64_t changed_ms, bool slow = false) {
  EventRegistration r;
  r.trigger = *json::parse(R"({"kind":"event","source":"bus","entity":"tasks"})");
  r.pending = PendingEvent{"event", "bus:b1:42", R"({"id":"t1"})"};
  r.slow = slow;
  r.last_change_ms = changed_ms;
  return r;
}

TEST(DueEvents, AnEventFiresOnceAfterItsQuiet) {
  const std::int64_t now = 1'000'000;
  // The letter prefixes fix the map's order, and with it the order in which the runs are expected.
  std::map<std::string, EventRegistration, std::less<>> regs;
  regs["a_slow"] = holding(now - 10'000, true);
  regs["b_quick"] = holding(now - 10'000);
  // Exactly 5,000 ms of quiet is enough, since the wait is compared with less-than.
  regs["c_edge"] = holding(now - kQuietMs);
  // With 4,999 ms this one is a millisecond short.
  regs["d_recent"] = holding(now - kQuietMs + 1);
  regs["e_held"] = holding(now - 60'000);
  regs["e_held"].held = true;
  regs["f_empty"] = holding(now - 60'000);
  regs["f_empty"].pending.reset();

  const auto due = due_events(regs, now);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].automation_id, "b_quick");
  EXPECT_EQ(due[1].automation_id, "c_edge");
  EXPECT_EQ(due[0].event, (PendingEvent{"event", "bus:b1:42", R"({"id":"t1"})"}));
  EXPECT_EQ(due[0].trigger.find("entity")->as_string(), "tasks");
  EXPECT_TRUE(regs["b_quick"].fired);
  EXPECT_EQ(regs["b_quick"].last_change_ms, now);
  EXPECT_FALSE(regs["a_slow"].fired);
  EXPECT_FALSE(regs["d_recent"].fired);

  // Fired stays fired: later walks start nothing more, while the slow one's
  // wait runs out at 30 seconds.
  const auto later = due_events(regs, now + 20'000);
  // By now a_slow has waited 10 + 20 = 30 seconds and d_recent 24.999, while the held and the
  // empty one stay out however long they stand.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].automation_id, "a_slow");
  EXPECT_EQ(later[1].automation_id, "d_recent");
  EXPECT_TRUE(due_events(regs, now + 120'000).empty());
}

}  // namespace
}  // namespace rez::automation_engine
