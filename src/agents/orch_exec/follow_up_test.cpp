// The detached tasks that follow a worker seat, on the real seat registry.
#include <gtest/gtest.h>

#include "agents/orch_exec/follow_up.hpp"
#include "service/logs/logs.hpp"

namespace {

namespace logs = rez::logs;

TEST(ExecFollowUp, AVerdictForAnAgentWithNoLiveSeatIsOnlyLogged) {
  logs::clear_ring();
  rez::orch_exec::tell_verdict_task("w-gone", "Verdict on orc_1 edge a \u2192 b (round 1): met");
  std::vector<std::string> told;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "orch-exec" || e.source == "orch-exec") {
      EXPECT_EQ(e.level, logs::Level::Info);
      told.push_back(e.message);
    }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "telling w-gone a verdict: agent_not_found: no live agent 'w-gone'");
}

}  // namespace
