#include "agents/task_loop/task_loop.hpp"

#include <gtest/gtest.h>

#include "agents/task_loop/machine.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::task_loop {
namespace {

TEST(TaskLoopNames, SeatAgentNamesStayWithin32Bytes) {
  struct Case {
    std::string key, part, name;
  };
  const Case cases[] = {
      {"t1", "research", "loop-t1-research"},
      {"Finding:A b/c", "fix", "loop-finding-a-b-c-fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_base_name(c.key, c.part), c.name);
  // 26 characters of key with "fix" would be 35 bytes: 23 digest characters.
  const std::string long_key = "finding:abcdefghijklmnopqr";
  const std::string name = agent_base_name(long_key, "fix");
  EXPECT_EQ(name.size(), 32u) << name;
  EXPECT_TRUE(name.starts_with("loop-") && name.ends_with("-fix")) << name;
  EXPECT_EQ(seat_agent_name("t1", "fix", 1), "loop-t1-fix");
  EXPECT_EQ(seat_agent_name("t1", "fix", 2), "loop-t1-fix-2");
  const std::string part26(26, 'a');
  EXPECT_EQ(agent_base_name(long_key, part26), "loop--" + part26);
  EXPECT_EQ(agent_base_name(long_key, "a").size(), 31u);
  const std::string part40(40, 'b');
  const std::string a = agent_base_name(long_key, part40 + "-10"), b = agent_base_name(long_key, part40 + "-11");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 32u);
}

TEST(TaskLoopNames, RulesOfStatusFenceAndNotes) {
  EXPECT_TRUE(status_moves_forward("todo", "doing"));
  EXPECT_FALSE(status_moves_forward("review", "doing"));
  EXPECT_FALSE(status_moves_forward("done", "review"));
  EXPECT_EQ(fence_block("a ````` b\n\n\n", "text"), "``````text\na ````` b\n``````");
  EXPECT_EQ(fence_block("", ""), "```\n\n```");
  EXPECT_EQ(note_with_round("n", 1), "n");
  EXPECT_EQ(note_with_round("n", 2), "(round 2) n");
  EXPECT_EQ(clip("  a \n b  ", 10), "a b");
  EXPECT_EQ(clip(std::string(1000, 'x'), 300).size(), 299u + 3u);
}

TEST(TaskLoopRuns, ResetForRoundKeepsTenPastRuns) {
  StageRun r = StageRun::fresh("fix");
  for (int i = 0; i < 10; ++i) r.history.push_back(PastRun{"done", std::to_string(i), {}, {}, {}, {}});
  r.base = 3;
  r.status = "done";
  r.started_at = "last";
  r.reset_for_round();
  EXPECT_EQ(r.history.size(), 10u);
  EXPECT_EQ(r.base, 2u);
  EXPECT_EQ(*r.history.front().started_at, "1");
  EXPECT_EQ(*r.history.back().started_at, "last");
  EXPECT_EQ(r.status, "pending");
  StageRun pending = StageRun::fresh("x");
  pending.reset_for_round();
  EXPECT_TRUE(pending.history.empty());
}

}  // namespace
}  // namespace rez::task_loop
