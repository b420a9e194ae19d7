/*
 * Follows three heard events' worth of channel life in one test: publishing before anyone listens,
 * while two listeners are present, and after both have left.
 */
#include "service/bus/events.hpp"
#include "control/actor/actor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace bus = rez::bus;

TEST(EventChannel, ListenersHearStampedEventsAThrowingOneIsSkipped) {
  bus::publish_event("nobody", rez::json::Value(1));  // dropped: no listener

  std::vector<bus::Event> heard;
  // Added first and therefore called first, so its exception would keep the recorder from hearing
  // anything if it were not caught for each listener.
  const auto thrower = bus::listen_events([](const bus::Event&) { throw std::runtime_error("listener broke"); });
  const auto id = bus::listen_events([&](const bus::Event& e) { heard.push_back(e); });
  bus::publish_event("open", rez::json::Value("a"));
  {
    // An event published while a request acts carries who acts.
    rez::actor::RequestActor agent;
    agent.client = "mcp";
    rez::actor::RequestScope acting(&agent);
    bus::publish_event("close", rez::json::Value(nullptr));
  }
  bus::unlisten_events(id);
  bus::unlisten_events(thrower);
  bus::publish_event("late", rez::json::Value(2));

  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].name, "open");
  EXPECT_EQ(heard[0].payload, rez::json::Value("a"));
  EXPECT_EQ(heard[1].name, "close");
  // Compared with each other, since the first number depends on what the process published before.
  EXPECT_EQ(heard[1].seq, heard[0].seq + 1);
  // The bound is in milliseconds; a time in seconds would be about a thousand times too small.
  EXPECT_GT(heard[0].ts, 1'600'000'000'000u);
  EXPECT_EQ(heard[0].actor, "unknown");
  EXPECT_EQ(heard[1].actor, "mcp");
}
