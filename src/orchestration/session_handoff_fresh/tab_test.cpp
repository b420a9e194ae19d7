// A person's tab found among real terminals (sleep stands for the agent).
#include "orchestration/session_handoff_fresh/tab.hpp"

#include <gtest/gtest.h>

#include "terminals/pty/pty.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;

// Runs a real process for as long as the object lives, so a test that stops at a failed assertion
// still closes its terminals.
struct Terminal_tab {
  std::string id;
  Terminal_tab(std::string name, std::optional<std::string> tab, std::optional<std::string> project,
           std::optional<std::string> conversation = {}) : id(std::move(name)) {
    rez::pty::SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"60"};
    spec.tab_id = std::move(tab);
    spec.project_id = std::move(project);
    spec.cwd = "/tmp";
    spec.agent = rez::pty::AgentRef{"codex", std::move(conversation)};
    auto t = rez::pty::spawn_terminal(id, spec, false);
    EXPECT_TRUE(t) << (t ? "" : t.error());
  }
  ~Terminal_tab() { rez::pty::close_terminal(id); }
};

// Two terminals share tab T9 and differ only by project, while the one with a conversation sits in
// another tab. That makes the project filter and the priority of the conversation visible
// separately; asking for p3 must find nothing instead of settling for p1 or p2.
TEST(TabSource, TheConversationsTerminalElseTheTabsInItsProject) {
  Terminal_tab a("tab-src-a", "T9", "p1");
  Terminal_tab b("tab-src-b", "T9", "p2");
  Terminal_tab c("tab-src-c", "other", "p1", "conv-1");
  struct Case {
    std::string session;
    std::optional<std::string> tab, project;
    std::optional<std::string> terminal;
  } cases[] = {
      {"conv-1", "T9", "p1", "tab-src-c"},  // the conversation wins over the tab
      {"s", "T9", "p2", "tab-src-b"},
      {"s", "T9", "p3", std::nullopt},
      {"s", std::nullopt, std::nullopt, std::nullopt},
      {"s", "nope", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto e = hf::tab_session(k.session, k.tab, k.project);
    ASSERT_EQ(e.has_value(), k.terminal.has_value()) << k.session << " " << k.tab.value_or("-");
    if (!e) continue;
    EXPECT_EQ(e->terminal_id, *k.terminal);
    // For "s" no terminal reports that conversation, so the entry must carry the session that was
    // asked for.
    EXPECT_EQ(e->session_id, k.session);
    EXPECT_EQ(e->agent, "codex");
  }
  auto e = hf::tab_session("s", "T9", "p2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "tab-t9");
  EXPECT_EQ(e->project, "p2");
  EXPECT_FALSE(rez::seats::is_registered(e->name));
  // The dot and the slash vanish, leaving "abc"; 4 + 3 + 25 gives the full 32 characters.
  EXPECT_EQ(hf::tab_seat_name("A.b/c" + std::string(40, 'x')), "tab-abc" + std::string(25, 'x'));
}

}  // namespace
