/*
 * Drives the polled reader of the change bus against rings of its own, then the mirroring of
 * application events onto the process-wide bus. The first half follows one cursor through its
 * life: placed at the head, moved page by page, lost behind the ring, and reset. The second
 * compares counters before and after, since the process-wide bus may already hold events of other
 * tests.
 */
#include <gtest/gtest.h>

#include "service/bus/bus_source.hpp"
#include "service/bus/events.hpp"

namespace bs = rez::bus_source;
namespace bus = rez::bus;

namespace {

TEST(BusSource, StartsAtTheHeadThenPagesAndGaps) {
  auto b = bus::create(8192);
  bs::BusSource s(*b);
  for (int i = 0; i < 3; ++i) b->publish(std::string("p"), "tasks", std::to_string(i), {}, {"title"}, "ui");
  auto first = bs::poll(s);
  EXPECT_TRUE(first.events.empty());
  EXPECT_FALSE(first.note);
  // Numbers 4 to 4109. One poll reads at most kPages * kPage = 8 * 512 = 4096 of them, so 10 are
  // left for the next. The ids all differ, so coalescing merges nothing.
  for (int i = 0; i < 8 * 512 + 10; ++i) b->publish(std::string("p"), "tasks", std::to_string(i), {}, {}, "ui");
  auto a = bs::poll(s);
  EXPECT_EQ(a.events.size(), 4096u);
  EXPECT_EQ(bs::key_of(a, a.events.front()), b->epoch() + ":4");
  auto rest = bs::poll(s);
  EXPECT_EQ(rest.events.size(), 10u);
  // A reader that fell behind the ring is told so and goes on from the head.
  auto small = bus::create(4);
  bs::BusSource t(*small);
  EXPECT_EQ(bs::begin(t), 0u);
  for (int i = 0; i < 10; ++i) small->publish(std::nullopt, "workspace", std::to_string(i), {}, {}, "ui");
  auto gap = bs::poll(t);
  EXPECT_TRUE(gap.events.empty());
  EXPECT_EQ(gap.note, std::optional<std::string>("the change bus moved on faster than it was read, so some events "
                                                 "were not seen; it goes on from now"));
  EXPECT_TRUE(bs::poll(t).events.empty());
  // After a reset the next poll takes its place at the head again, so the event published in
  // between is passed over.
  bs::reset(t);
  small->publish(std::nullopt, "workspace", std::string("x"), {}, {}, "ui");
  EXPECT_TRUE(bs::poll(t).events.empty());
}

TEST(BusSource, AppEventsAreMirrored) {
  const auto before = bus::revision(std::string("p1"), {"tabs"});
  const auto sessions = bus::revision_global({"sessions"});
  bus::mirror_app_event({bus::AppEvent::Kind::TabsChanged, "p1", {}, {}});
  bus::mirror_app_event({bus::AppEvent::Kind::SessionsChanged, {}, {}, {}});
  const auto head = bus::head();
  bus::mirror_app_event({bus::AppEvent::Kind::Named, {}, "x", rez::json::Value(1)});
  EXPECT_EQ(bus::revision(std::string("p1"), {"tabs"}), before + 1);
  EXPECT_EQ(bus::revision_global({"sessions"}), sessions + 1);
  EXPECT_EQ(bus::head(), head);
}

}  // namespace
