// The report's form, the pane's terminal id and the folder check.
#include "orchestration/session_restore/restore.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "seats/session_journal/files.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/restore_gate/restore_gate.hpp"
#include "terminals/terminal_launch/launch.hpp"

#include <unistd.h>

namespace sr = rez::session_restore;
namespace fs = std::filesystem;

TEST(RestoreReport, AnEmptyRunWritesAllFourteenKeys) {
  sr::RestoreReport r;
  r.boot_id = "b1";
  EXPECT_EQ(rez::json::write(sr::report_json(r)),
            R"({"bootId":"b1","files":0,"restored":0,"started":0,"held":[],"fellBack":[],"skipped":[],"deferred":[],)"
            R"("refused":[],"archived":0,"historyPanes":0,"historyBytes":0,"elapsedMs":0,"inbox":null})");
  r.held.push_back(sr::HeldPane{"t2-rabcdef", "p1", std::nullopt, "claude", "claude", "C", "", "claude --resume C in ."});
  r.inbox = sr::InboxNote{"p1", "q1"};
  const auto v = sr::report_json(r);
  EXPECT_EQ(rez::json::write(v.find("held")->as_array()[0]),
            R"({"id":"t2-rabcdef","projectId":"p1","tabId":null,"kind":"claude","profile":"claude","conversationId":"C","cwd":"","what":"claude --resume C in ."})");
  EXPECT_EQ(rez::json::write(*v.find("inbox")), R"({"projectId":"p1","questionId":"q1"})");
}

TEST(RestorePane, TerminalIdsAndTheWhenSentence) {
  rez::session_journal::Pane p;
  p.key = "k1";
  EXPECT_EQ(sr::terminal_id(p), "restored-k1");
  p.tab_id = "t9";
  const auto a = sr::terminal_id(p), b = sr::terminal_id(p);
  EXPECT_EQ(a.size(), std::string("t9-r").size() + 6);
  EXPECT_TRUE(a.starts_with("t9-r"));
  EXPECT_NE(a, b);
  p.seat = rez::session_journal::SeatMeta{.name = "lead"};
  EXPECT_EQ(sr::terminal_id(p), "seat-lead");
  EXPECT_EQ(sr::start_hint(sr::Mode::Lazy, std::nullopt), "It starts when its tab is shown, or press Enter here.");
  EXPECT_EQ(sr::start_hint(sr::Mode::Ask, std::nullopt), "It starts when you start it from the Inbox, or press Enter here.");
  EXPECT_EQ(sr::start_hint(sr::Mode::Ask, std::string("Wait.")), "Wait. It starts when its tab is shown, or press Enter here.");
}

// A saved folder counts only when, canonical, it lies in the project's
// folders: a link out of the project, a sibling whose name starts the same
// and a traversal are outside.
TEST(RestorePane, FolderBelongsToProjectCanonicalises) {
  rez::testing::TempDir d;
  const fs::path root = d / "root";
  fs::create_directories(root / "p1" / "src");
  fs::create_directories(root / "p10");
  fs::create_directories(root / ".worktrees" / "p1" / "w");
  fs::create_directories(d / "outside");
  fs::create_directory_symlink(d / "outside", root / "p1" / "link");
  struct Case {
    std::string project;
    fs::path folder;
    bool inside;
  } cases[] = {
      {"p1", root / "p1", true},
      {"p1", root / "p1" / "src", true},
      {"p1", root / ".worktrees" / "p1" / "w", true},
      {"p1", root / "p1" / "link", false},
      {"p1", root / "p10", false},
      {"p1", root / "p1" / ".." / "p10", false},
      {"p1", root / "p1" / "missing", false},
      {"..", root, false},
      {"", root / "p1", false},
      {"p1/src", root / "p1" / "src", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sr::folder_belongs_to_project(root, c.project, c.folder), c.inside) << c.project << " " << c.folder;
}

namespace {

// A real terminal that waits for one line, as a holder does; `agent` is
// its agent record.
std::string waiting_terminal(const std::string& id, bool held, std::optional<rez::pty::AgentRef> agent) {
  rez::pty::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "IFS= read -r _go; sleep 30"};
  spec.held = held;
  spec.agent = std::move(agent);
  spec.no_shell_integration = true;
  EXPECT_TRUE(rez::pty::spawn_terminal(id, spec, false));
  return id;
}

}  // namespace

// Releasing: a terminal that does not wait reads "not waiting"; a held
// agent whose conversation runs in a live terminal that does not wait is a
// conflict and keeps waiting; one whose other terminal waits too goes
// ahead; release_all counts only the released. The wake follows the mode
// and the gate.
TEST(RestoreRelease, OnePaneAllPanesAndTheWake) {
  const std::string p = "rel" + std::to_string(::getpid()) + "-";
  using RK = sr::ReleaseOutcome::Kind;
  EXPECT_EQ(sr::release_pane(p + "none").kind, RK::NotWaiting);
  waiting_terminal(p + "plain", false, std::nullopt);
  EXPECT_EQ(sr::release_pane(p + "plain").kind, RK::NotWaiting);

  waiting_terminal(p + "live", false, rez::pty::AgentRef{"claude", p + "conv"});
  waiting_terminal(p + "held1", true, rez::pty::AgentRef{"claude", p + "conv"});
  waiting_terminal(p + "held2", true, rez::pty::AgentRef{"claude", p + "other"});
  waiting_terminal(p + "held3", true, std::nullopt);
  const auto conflict = sr::release_pane(p + "held1");
  EXPECT_EQ(conflict.kind, RK::Conflict);
  EXPECT_EQ(conflict.sentence, "The claude conversation " + (p + "conv").substr(0, 8) +
                                   " is already running in the terminal " + p + "live (" +
                                   rez::pty::terminal_info(p + "live")->cwd +
                                   "); resuming it a second time would put two processes into one conversation.");
  EXPECT_TRUE(rez::pty::terminal_info(p + "held1")->held);

  rez::restore_gate::Gate gate{rez::restore_gate::Settings{}};
  const auto ask = sr::wake_pane(gate, sr::Mode::Ask, p + "held3");
  EXPECT_EQ(ask.kind, sr::WakeOutcome::Kind::Deferred);
  EXPECT_EQ(ask.sentence, "It starts when you start it from the Inbox, or press Enter here.");
  EXPECT_EQ(sr::wake_pane(gate, sr::Mode::Lazy, p + "held1").kind, sr::WakeOutcome::Kind::Deferred);
  EXPECT_EQ(sr::wake_pane(gate, sr::Mode::Lazy, p + "held3").kind, sr::WakeOutcome::Kind::Released);
  EXPECT_EQ(sr::wake_pane(gate, sr::Mode::Lazy, p + "held3").kind, sr::WakeOutcome::Kind::NotWaiting);

  // Of the two still waiting, the one in conflict stays.
  EXPECT_EQ(sr::release_all(), 1u);
  EXPECT_FALSE(rez::pty::terminal_info(p + "held2")->held);
  EXPECT_TRUE(rez::pty::terminal_info(p + "held1")->held);
  rez::pty::close_terminal(p + "live");
  // With the other terminal gone the conversation is free.
  EXPECT_EQ(sr::release_pane(p + "held1").kind, RK::Released);
  for (const char* n : {"plain", "held1", "held2", "held3"}) rez::pty::close_terminal(p + n);
}

// The start request of a restored pane, the waiting lines, and the label
// of a restored seat.
TEST(RestorePane, TheStartRequestAndTheWaitingLines) {
  rez::session_journal::Pane p;
  p.key = "k1";
  p.tab_id = "t1";
  p.cols = 100;
  p.rows = 30;
  p.slot = "dock";
  sr::PaneContext cx{"/root", "/sessions", "stem", "p1", std::string("/root/p1-wt"), false, sr::Mode::Ask};
  const auto r = sr::spawn_request(cx, p, "t1-rabc123", "shell", std::string("custom:.:dev"));
  EXPECT_EQ(r.id, "t1-rabc123");
  EXPECT_EQ(r.profile, "shell");
  EXPECT_EQ(r.cols, 100);
  EXPECT_EQ(r.rows, 30);
  EXPECT_EQ(r.project_id, "p1");
  EXPECT_EQ(r.worktree, "/root/p1-wt");
  EXPECT_EQ(r.tab_id, "t1");
  EXPECT_EQ(r.script, "custom:.:dev");
  EXPECT_EQ(r.slot, "dock");
  cx.project_text = "_";
  EXPECT_FALSE(sr::spawn_request(cx, p, "x", "claude", std::nullopt).project_id);

  std::vector<sr::HeldPane> held;
  for (int i = 0; i < 31; ++i) held.push_back(sr::HeldPane{"id", "p1", std::nullopt, "claude", "claude", std::nullopt, "", "w" + std::to_string(i)});
  const auto lines = sr::waiting_lines(held);
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "- w0");
  EXPECT_EQ(lines[30], "- w30");
  EXPECT_TRUE(sr::waiting_lines({}).empty());

  EXPECT_EQ(sr::seat_label("w1", "claude", std::string("5ea70000-0000-4000")), "seat w1 (claude --resume 5ea70000)");
  EXPECT_EQ(sr::seat_label("w1", "codex", std::nullopt), "seat w1 (codex --resume )");
  p.seat = rez::session_journal::SeatMeta{.name = "w2"};
  EXPECT_EQ(sr::seat_name(p), "w2");
  p.seat = rez::session_journal::SeatMeta{};
  EXPECT_FALSE(sr::seat_name(p));
}
