// The detached tasks that follow a worker seat, on the real seat registry;
// the verdict typed into a real terminal running the fake agent (a stand-in
// for the agent program, which cannot run here; it logs every byte it reads).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "orchestration/orch_exec/follow_up.hpp"
#include "seats/seats/seats.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace logs = rez::logs;
namespace fs = std::filesystem;
namespace pty = rez::pty;
namespace seats = rez::seats;
using namespace std::chrono_literals;

std::vector<std::string> told_lines() {
  std::vector<std::string> told;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "orch-exec" || e.source == "orch-exec") {
      EXPECT_EQ(e.level, logs::Level::Info);
      told.push_back(e.message);
    }
  return told;
}

// What the fake agent read, decoded from its "<ms> <hex>" lines.
std::string bytes_read(const fs::path& home) {
  std::ifstream in(home / "fake-claude.bytes");
  std::string out, ms, hex;
  while (in >> ms >> hex)
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ExecFollowUp, AVerdictForAnAgentWithNoLiveSeatIsOnlyLogged) {
  logs::clear_ring();
  rez::orch_exec::tell_verdict_task("w-gone", "Verdict on orc_1 edge a \u2192 b (round 1): met");
  const auto told = told_lines();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "telling w-gone a verdict: agent_not_found: no live agent 'w-gone'");
}

// The verdict is typed (the line, then Enter) into the seat and waited on
// until the seat settles; a seat that takes it and settles is not logged.
TEST(ExecFollowUp, AVerdictIsTypedIntoTheSeatAndWaitedOnUntilItSettles) {
  struct Case {
    const char* what;
    int work_ms;
    std::string logged;  // empty: nothing
  };
  const Case cases[] = {
      {"the agent takes it up and settles", 300, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "wv" + std::to_string(++n);
    rez::testing::TempDir home;
    fs::create_symlink(rez::testing::source_dir() / "src/seats/seats/testdata/fake-agent", home.path() / "claude");
    std::ofstream(home.path() / "fake-agent.json") << R"({"workMs":)" << c.work_ms << "}";
    pty::SpawnSpec agent;
    agent.program = (home.path() / "claude").string();
    agent.env["HOME"] = home.path().string();
    agent.env["REZ_AGENT"] = "claude";
    agent.no_shell_integration = true;
    const std::string id = "seat-" + name;
    ASSERT_TRUE(pty::spawn_terminal(id, agent, false));
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      if (auto screen = pty::read_lines(id, 0, true))
        for (const auto& l : screen->lines) ready = ready || l.find("? for shortcuts") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    seats::register_seat(seats::SeatEntry{name, id, "claude", home.path().string(), std::nullopt, std::nullopt, std::nullopt});
    logs::clear_ring();
    const std::string verdict = "Message from REZ: Verdict on orc_1 edge a \u2192 b (round 1): met";
    rez::orch_exec::tell_verdict_task(name, verdict);
    // Typed at once; the wait ends by the limit.
    bool typed = false;
    for (int i = 0; i < 500 && !typed; ++i) {
      typed = bytes_read(home.path()).find(verdict + "\r") != std::string::npos;
      if (!typed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(typed) << bytes_read(home.path());
    std::this_thread::sleep_for(c.logged.empty() ? 2s : 11s);
    std::vector<std::string> told = told_lines();
    for (int i = 0; i < 100 && told.empty() && !c.logged.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      told = told_lines();
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(told.empty()) << told.front();
    } else {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0], c.logged);
    }
    seats::stop(name);
    pty::close_terminal(id);
  }
}

}  // namespace
