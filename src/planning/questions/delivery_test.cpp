// Whether the asking terminal's foreground runs an agent program, on real
// pseudo-terminals: the fake agent under the name claude, and a bare shell.
#include "planning/questions/delivery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::questions {
namespace {

namespace fs = std::filesystem;

TEST(QuestionDelivery, EnterFollowsOnlyWhenAnAgentHoldsTheForeground) {
  testing::TempDir dir;
  fs::create_symlink(testing::source_dir() / "src/seats/seats/testdata/fake-agent", dir / "claude");
  pty::SpawnSpec agent;
  agent.program = (dir / "claude").string();
  agent.env["HOME"] = dir.path().string();
  ASSERT_TRUE(pty::spawn_terminal("run-qagent000001", agent, false));
  pty::SpawnSpec shell;
  shell.program = "sh";
  shell.args = {"-c", "sleep 30"};
  ASSERT_TRUE(pty::spawn_terminal("run-qshell000001", shell, false));
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = foreground_is_agent("run-qagent000001");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(foreground_is_agent("run-qshell000001"));
  EXPECT_FALSE(foreground_is_agent("run-nosuch000001"));
  pty::close_terminal("run-qagent000001");
  pty::close_terminal("run-qshell000001");
}

// The asker's seat state comes from the seats' side the composition
// installs; without it the asker has none, as an agent with no live seat.
TEST(QuestionDelivery, TheAskersSeatStateComesOnlyFromTheInstalledSeatSide) {
  AskedBy by;
  by.actor = "agent:w1";
  by.agent = "w1";
  set_seat_side({});
  auto none = find_asker(by, "p1");
  EXPECT_EQ(none.agent, std::optional<std::string>("w1"));
  EXPECT_FALSE(none.seat_state);
  std::string asked;
  set_seat_side(SeatSide{[&](std::string_view name) -> std::optional<std::string> {
                           asked = std::string(name);
                           return std::string("idle");
                         },
                         {}});
  auto seen = find_asker(by, "p1");
  set_seat_side({});
  EXPECT_EQ(asked, "w1");
  EXPECT_EQ(seen.seat_state, std::optional<std::string>("idle"));
}

}  // namespace
}  // namespace rez::questions
