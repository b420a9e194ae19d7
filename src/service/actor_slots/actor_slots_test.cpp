// The thread's slots of who acts: nesting scopes, and what the spawn helper
// carries into blocking work.
#include "service/actor_slots/actor_slots.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "service/paths/spawn.hpp"

namespace rez::actor {
namespace {

TEST(Actor, ScopesNestAndRestore) {
  RequestActor req{"mcp", std::nullopt, RunContext{"req-run", std::nullopt}, 1};
  RequestScope rs(&req);
  EXPECT_EQ(current(), (Actor{"mcp", RunContext{"req-run", std::nullopt}, 1}));
  {
    auto outer = enter_scope(Actor{"cli", RunContext{"outer", "w"}, 0});
    EXPECT_EQ(current(), (Actor{"cli", RunContext{"outer", "w"}, 0}));
    {
      // A scope without a run hides the request's run.
      auto inner = enter_scope(Actor{"ui", std::nullopt, 2});
      EXPECT_EQ(current_name(), "ui");
      EXPECT_EQ(current_run(), std::nullopt);
      EXPECT_EQ(doc_format(), 2);
    }
    EXPECT_EQ(current(), (Actor{"cli", RunContext{"outer", "w"}, 0}));
  }
  EXPECT_EQ(current(), (Actor{"mcp", RunContext{"req-run", std::nullopt}, 1}));
}

TEST(Spawn, CarriesRunAndFormatButNotTheName) {
  RequestActor req{"agent:rex", "g", RunContext{"r9", "wo"}, 1};
  RequestScope rs(&req);
  auto h = paths::spawn([] { return current(); });
  auto got = h.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Actor{"unknown", RunContext{"r9", "wo"}, 1}));

  // A job spawned from inside a job hands the same values on; one spawned
  // from an actor scope carries the scope's (empty) run.
  auto nested = paths::spawn([] { return paths::spawn([] { return current(); }).join(); }).join();
  ASSERT_TRUE(nested && *nested);
  EXPECT_EQ(**nested, (Actor{"unknown", RunContext{"r9", "wo"}, 1}));
  auto g = enter_scope(Actor{"cli", std::nullopt, 0});
  auto scoped = paths::spawn([] { return current(); }).join();
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (Actor{"unknown", std::nullopt, 0}));
}

TEST(Spawn, AThrowingJobGivesAJoinErrorAndLeavesTheSlotsAlone) {
  // Run jobs inline so that the same thread takes the next job.
  paths::set_blocking_pool([](std::function<void()> f) { f(); });
  auto failed = paths::spawn([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("boom"), std::string::npos);
  EXPECT_EQ(current_run(), std::nullopt);
  EXPECT_EQ(doc_format(), 2);
  paths::set_blocking_pool(nullptr);
}

}  // namespace
}  // namespace rez::actor
