// What one journal pane comes back as, by mode, with real terminals and the
// fake agent first on PATH as claude.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "seats/seats/fake_agent.hpp"
#include "seats/session_journal/files.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/restore_gate/restore_gate.hpp"

namespace sr = rez::session_restore;
namespace fs = std::filesystem;
using K = sr::RestoreOutcome::Kind;

// Runs restore_pane over a table of modes, profiles and gates. Each case has its own report and
// closes its terminal, so the known conversation can appear in more than one case without counting
// as a conflict.
TEST(RestorePane, WhatEachPaneComesBackAsByMode) {
  rez::testing::TempDir d;
  const fs::path home = d / "home";
  const fs::path root = d / "root";
  fs::create_directories(root / "p1");
  const std::string cwd = (root / "p1").string();
  // HOME and PATH belong to the whole process and have to be set before the first restore: HOME is
  // where the transcripts are looked up, PATH is how the fake agent is found.
  rez::env::set_process("HOME", home);
  rez::env::set_process("PATH", rez::fake_agent::path_with(rez::fake_agent::install(d / "fake")));
  // The transcript folder is named after the working folder, with all but letters, digits and
  // hyphens turned into hyphens: /tmp/a_b/p1 becomes -tmp-a-b-p1.
  std::string munged = cwd;
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  // The process id keeps the names of test runs going on at the same time apart.
  const std::string known = "k" + std::to_string(::getpid()) + "-known";
  // It is the presence of this file that makes the conversation known on this machine; the case
  // with nowhere1 has none and falls back to a shell.
  rez::testing::write_file(home / ".claude" / "projects" / munged / (known + ".jsonl"), "{}\n");

  auto tripped = std::make_shared<rez::restore_gate::Gate>();
  // This text comes back unchanged as the deferral reason, which is what the tripped case checks.
  tripped->state.tripped = "the breaker is open for the test.";
  auto open = std::make_shared<rez::restore_gate::Gate>();

  struct Case {
    const char* name;
    sr::Mode mode;
    std::string profile;
    std::optional<std::string> conversation;
    // Points at the shared pointer itself, so a case can be recognised further down by comparing
    // with &tripped.
    const std::shared_ptr<rez::restore_gate::Gate>* gate;
    K kind;
    bool held;
    std::string reason;  // skipped, or fell back
    std::string what;
  } cases[] = {
      {"an agent in mode off", sr::Mode::Off, "claude", known, &open, K::Skipped, false,
       "agents are not brought back (Settings > Terminal > Restore)", ""},
      {"a shell in mode off", sr::Mode::Off, "shell", std::nullopt, &open, K::Restored, false, "", ""},
      {"a new conversation waits in lazy", sr::Mode::Lazy, "claude", std::nullopt, &open, K::Restored, true, "",
       "claude (a new conversation) in " + cwd},
      {"and starts at once in ask", sr::Mode::Ask, "claude", std::nullopt, &open, K::Restored, false, "", ""},
      {"an unknown conversation is a shell", sr::Mode::Ask, "claude", std::string("nowhere1"), &open, K::Restored, false,
       "claude conversation nowhere1 is not known on this machine; a shell instead", ""},
      {"a profile that is gone is a shell", sr::Mode::Ask, "gone-profile", std::nullopt, &open, K::Restored, false,
       "no terminal profile 'gone-profile'. Known: shell, claude-interactive-yolo, …", ""},
      {"auto with the breaker open waits", sr::Mode::Auto, "claude", known, &tripped, K::Restored, true, "",
       "claude --resume " + known + " in " + cwd},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rez::session_journal::Pane pane;
    pane.key = "k" + std::to_string(n);
    // A tab id of its own for each case keeps the check for an existing terminal from matching an
    // earlier one. The increment sits on this second use, so key and tab carry the same number.
    pane.tab_id = "pt" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    pane.profile = c.profile;
    pane.cwd = cwd;
    // Without an agent entry the pane has no conversation to resume, which is how the cases with a
    // new conversation are made.
    if (c.conversation) pane.agent = rez::session_journal::AgentInfo{"claude", c.conversation};
    // History is off, so the first text of these terminals is the time line and any notes. The
    // project text p1 makes the folder check apply to the agent panes.
    sr::PaneContext cx{root, d / "sessions", "p1-stem", "p1", std::nullopt, false, c.mode};
    sr::RestoreReport report;
    const auto out = sr::restore_pane(*c.gate, cx, pane, report);
    EXPECT_EQ(out.kind, c.kind);
    if (c.kind == K::Skipped) {
      EXPECT_EQ(out.reason, c.reason);
      // A skipped pane has no terminal, so there is nothing more to compare or to close.
      continue;
    }
    EXPECT_EQ(out.held.has_value(), c.held);
    // The two are plain opposites here because no case has a holder that fails; with such a
    // failure both would be false.
    EXPECT_EQ(out.started_at_once, !c.held);
    // A reason ending in "…" is the beginning of the sentence.
    const std::string fell = out.fell_back.value_or("");
    // The ellipsis takes several bytes in UTF-8, so its length is taken from a string and not
    // assumed to be 1.
    if (c.reason.ends_with("…"))
      EXPECT_TRUE(fell.starts_with(c.reason.substr(0, c.reason.size() - std::string("…").size()))) << fell;
    else
      EXPECT_EQ(fell, c.reason);
    if (out.held) EXPECT_EQ(out.held->what, c.what);
    if (c.gate == &tripped) {
      // An ASSERT, because the next line indexes the list and must not run when it is empty.
      ASSERT_EQ(report.deferred.size(), 1u);
      EXPECT_EQ(report.deferred[0].reason, "the breaker is open for the test.");
    }
    // The terminal id ends in a random suffix, so the terminal is looked up by its tab.
    for (const auto& t : rez::pty::list_terminals())
      if (t.tab_id == pane.tab_id) {
        // The folder lies inside p1, so agent and shell panes alike keep it, the fall-back shells
        // included.
        EXPECT_EQ(t.cwd, cwd);
        EXPECT_EQ(t.held, c.held);
        // Closed inside the loop so that no live terminal is left for the next case to run into.
        rez::pty::close_terminal(t.id);
      }
  }
}

// A seat's pane that may not come back here, or cannot start: each with its
// sentence; nothing is started for any of them.
TEST(RestorePane, SeatsThatDoNotComeBack) {
  rez::testing::TempDir d;
  const fs::path home = d / "home";
  const fs::path root = d / "root";
  fs::create_directories(root / "p1");
  const std::string cwd = (root / "p1").string();
  rez::env::set_process("HOME", home);
  rez::env::set_process("PATH", rez::fake_agent::path_with(rez::fake_agent::install(d / "fake")));
  auto open = std::make_shared<rez::restore_gate::Gate>();
  // Goes into the seat names, and through them into the terminal ids, which are fixed for a seat
  // and would otherwise clash between test processes.
  const std::string tag = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::string profile, seat;
    sr::Mode mode;
    K kind;
    std::string reason;  // its beginning when it ends with "…"
  } cases[] = {
      {"started for an agent", "claude", R"({"name":"g)" + tag + R"(","grant":{"agent":"boss"}})", sr::Mode::Auto, K::Skipped,
       "'g" + tag + "' was started for an agent; its work order is rez-zuzaro's to resume"},
      {"a broken profile, even with agents off", "no-such", R"({"name":"b)" + tag + R"("})", sr::Mode::Off, K::Failed,
       "its profile cannot start: no terminal profile 'no-such'. Known: …"},
      {"agents off", "claude", R"({"name":"o)" + tag + R"("})", sr::Mode::Off, K::Skipped,
       "agents are not brought back (Settings > Terminal > Restore)"},
      {"not a seat", "claude", R"({"name":"","coordinator":"lead"})", sr::Mode::Ask, K::Skipped, "not a seat"},
  };
  // The cases also pin the order of the checks: a broken profile in mode Off is expected as
  // failed, not skipped, so the profile has to be judged before the mode.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rez::session_journal::Pane pane;
    pane.key = "seat-k";
    pane.profile = c.profile;
    pane.cwd = cwd;
    // The seat is read from JSON, so the grant and coordinator fields pass through the reader too.
    // value() throws if a literal in the table is malformed.
    pane.seat = rez::json::read<rez::session_journal::SeatMeta>(c.seat).value();
    sr::PaneContext cx{root, d / "sessions", "p1-stem", "p1", std::nullopt, false, c.mode};
    sr::RestoreReport report;
    // Calls restore_seat directly; restore_pane hands over any pane with a seat before it does
    // anything else.
    const auto out = sr::restore_seat(open, cx, pane, report);
    EXPECT_EQ(out.kind, c.kind);
    if (c.reason.ends_with("…"))
      EXPECT_TRUE(out.reason.starts_with(c.reason.substr(0, c.reason.size() - std::string("…").size()))) << out.reason;
    else
      EXPECT_EQ(out.reason, c.reason);
  }
  // The log would be there if the fake agent had run for one of the cases above. The check has to
  // stay ahead of the seat below, which does start it.
  EXPECT_FALSE(fs::exists(home / "fake-agent.log"));

  // A seat without a conversation starts at once, and a loadout that
  // cannot be composed again is a yellow line of its first text, not a stop.
  rez::session_journal::Pane pane;
  pane.key = "seat-l";
  pane.profile = "claude";
  pane.cwd = cwd;
  // No agent entry is set, so there is no conversation to resume, and in mode Ask the seat starts
  // without waiting.
  pane.seat = rez::session_journal::SeatMeta{.name = "l" + tag, .loadout = "no-such-loadout"};
  sr::PaneContext cx{root, d / "sessions", "p1-stem", "p1", std::nullopt, false, sr::Mode::Ask};
  sr::RestoreReport report;
  const auto out = sr::restore_seat(open, cx, pane, report);
  ASSERT_EQ(out.kind, K::Restored) << out.reason;
  EXPECT_TRUE(out.started_at_once);
  EXPECT_FALSE(out.held);
  // A seat's terminal id is "seat-" and its name, with no random part, so it can be written down
  // here without a lookup.
  const std::string id = "seat-l" + tag;
  std::string screen;
  // Terminal output arrives some time after the spawn, so the screen is polled: up to 200 rounds
  // of 25 ms, 5 seconds in all, ending early once the text shows up.
  for (int i = 0; i < 200 && screen.find("composed again") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Every read returns the lines from the start again, so the old text is dropped instead of
    // being added to.
    screen.clear();
    if (auto lines = rez::pty::read_lines(id, 200, true))
      for (const auto& l : lines->lines) screen += l + "\n";
  }
  EXPECT_NE(screen.find("[Rez] its loadout or tier could not be composed again: "), std::string::npos) << screen;
  // The time line has to be there along with the yellow note: a note adds to the first text and
  // does not replace it.
  EXPECT_NE(screen.find("-- restored at "), std::string::npos) << screen;
  const auto t = rez::pty::terminal_info(id);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->restored);
  rez::pty::close_terminal(id);
}

// An orchestration node's seat comes back with its job's arguments and the
// orchestration's variables, read from the job list as the executor wrote it.
TEST(RestorePane, AnOrchestrationSeatCarriesItsJobsArgumentsAndVariables) {
  rez::testing::TempDir d;
  const fs::path home = d / "home";
  const fs::path root = d / "root";
  fs::create_directories(root / "p1");
  // No transcript is written in this test, so nothing else here creates the home folder ahead of
  // the restore.
  fs::create_directories(home);
  rez::env::set_process("HOME", home);
  rez::env::set_process("PATH", rez::fake_agent::path_with(rez::fake_agent::install(d / "fake")));
  // Has to be set before upsert, so that the job lands in this temporary list and the restore
  // reads it from there.
  rez::env::set_process("REZ_ORCH_JOBS", (d / "orch-jobs.json").string());
  const std::string seat = "orc-r" + std::to_string(::getpid());
  rez::orch_jobs::Job job;
  job.orch = "orc_0123456789ab";
  job.node = "n1";
  job.dispatch = "d-7";
  // The seat name ties the two together: the pane below carries nothing else that points to this
  // job.
  job.seat = seat;
  job.agent = "claude";
  job.project = "p1";
  job.state = "running";
  // A shell that expanded this argument would create the file x. The test looks for that file at
  // the end, so quoting is checked by its effect as well as by the text.
  job.args = {"--append-system-prompt", "$(touch " + (d / "x").string() + ")"};
  rez::orch_jobs::upsert(std::nullopt, job);

  rez::session_journal::Pane pane;
  pane.key = "seat-o";
  pane.profile = "claude";
  pane.cwd = (root / "p1").string();
  pane.seat = rez::session_journal::SeatMeta{.name = seat};
  auto open = std::make_shared<rez::restore_gate::Gate>();
  sr::PaneContext cx{root, d / "sessions", "p1-stem", "p1", std::nullopt, false, sr::Mode::Ask};
  sr::RestoreReport report;
  const auto out = sr::restore_seat(open, cx, pane, report);
  // Unset ahead of the assertions, because a failing ASSERT leaves the test at once and the
  // variable would stay set for the tests after it.
  rez::env::unset_process("REZ_ORCH_JOBS");
  ASSERT_EQ(out.kind, K::Restored) << out.reason;
  // The agent runs on its own, so its record of arguments and environment has to be waited for; a
  // null result means none came.
  const auto start = rez::fake_agent::wait_start(home, seat);
  ASSERT_FALSE(start.is_null());
  // Written back as JSON text so that one search shows both arguments as separate entries, next to
  // each other and in order.
  const std::string argv = rez::json::write(*start.find("argv"));
  EXPECT_NE(argv.find("\"--append-system-prompt\",\"$(touch "), std::string::npos) << argv;
  const auto* env = start.find("env");
  // Guards the lookups below, which would otherwise go through a null pointer when the record has
  // no environment.
  ASSERT_TRUE(env && env->is_object());
  EXPECT_EQ(env->find("REZ_ORCH_ID")->as_string(), "orc_0123456789ab");
  EXPECT_EQ(env->find("REZ_ORCH_NODE")->as_string(), "n1");
  EXPECT_EQ(env->find("REZ_DISPATCH_ID")->as_string(), "d-7");
  EXPECT_FALSE(fs::exists(d / "x")) << "an argument stays an argument";
  // Reached only when no ASSERT above has failed, and closes the seat by its fixed id.
  rez::pty::close_terminal("seat-" + seat);
}

// A seat's pane by mode: its line while it waits, the gate in auto, a new
// session for a Claude seat with its brief, and the fall-back line of a
// conversation this machine does not know.
TEST(RestorePane, SeatsByModeAndConversation) {
  rez::testing::TempDir d;
  const fs::path home = d / "home";
  const fs::path root = d / "root";
  rez::testing::write_file(root / "p1" / "project.json", R"({"meta":{"id":"p1","title":"p1"}})");
  const std::string cwd = (root / "p1").string();
  rez::env::set_process("HOME", home);
  rez::env::set_process("PATH", rez::fake_agent::path_with(rez::fake_agent::install(d / "fake")));
  // The same folder naming as in the first test; without it the transcripts would lie where the
  // lookup does not find them.
  std::string munged = cwd;
  for (char& c : munged)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
  const std::string tag = std::to_string(::getpid());
  auto tripped = std::make_shared<rez::restore_gate::Gate>();
  // The wording is checked twice: as part of the seat's line on the screen and as the reason in
  // the report.
  tripped->state.tripped = "the breaker is open for the test.";
  auto open = std::make_shared<rez::restore_gate::Gate>();
  struct Case {
    const char* name;
    sr::Mode mode;
    bool known;  // the conversation has its transcript
    bool brief;  // the seat's brief and MCP file are in the project
    const std::shared_ptr<rez::restore_gate::Gate>* gate;
    bool held;
    // Left empty when the screen is not looked at, as for the seat the gate admits.
    std::string line;       // on its screen
    std::string fell_back;  // of the report
  } cases[] = {
      {"ask", sr::Mode::Ask, true, false, &open, true,
       "[Rez] Restored. The seat 's0" + tag + "' will carry on conversation c0-" + tag +
           " when you start it from the Inbox, or press Enter here.", ""},
      {"lazy", sr::Mode::Lazy, true, false, &open, true,
       "[Rez] Restored. The seat 's1" + tag + "' carries on conversation c1-" + tag +
           " when its tab is shown, or press Enter here.", ""},
      {"auto, the gate admits", sr::Mode::Auto, true, false, &open, false, "", ""},
      {"auto, the breaker open", sr::Mode::Auto, true, false, &tripped, true,
       "[Rez] Restored. The seat 's3" + tag + "' was not started by itself: the breaker is open for the test. It "
       "carries on conversation c3-" + tag + " when its tab is shown, or press Enter here.", ""},
      {"an unknown conversation", sr::Mode::Ask, false, false, &open, false,
       "claude conversation c4-" + tag + " is not known on this machine; the seat starts a new one",
       "claude conversation c4-" + tag + " is not known on this machine; the seat starts a new one"},
      {"no conversation, with its brief", sr::Mode::Ask, false, true, &open, false, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is the case's place in the table, and the expected lines spell it out: the fourth
    // case expects s3 and c3. Inserting or moving a case means renumbering those lines.
    const std::string name = "s" + std::to_string(n) + tag;
    const std::string conversation = "c" + std::to_string(n) + "-" + tag;
    ++n;
    if (c.known) rez::testing::write_file(home / ".claude" / "projects" / munged / (conversation + ".jsonl"), "{}\n");
    // Both files are found by the seat's name under the project's .rez/agents folder, so they have
    // to exist before restore_seat is called.
    if (c.brief) {
      rez::testing::write_file(root / "p1" / ".rez" / "agents" / (name + ".md"), "brief\n");
      rez::testing::write_file(root / "p1" / ".rez" / "agents" / (name + ".mcp.json"), "{}\n");
    }
    rez::session_journal::Pane pane;
    pane.key = "seat-" + name;
    pane.profile = "claude";
    pane.cwd = cwd;
    // The brief case gets no saved conversation, which is what makes the seat open a new session.
    if (!c.brief) pane.agent = rez::session_journal::AgentInfo{"claude", conversation};
    pane.seat = rez::session_journal::SeatMeta{.name = name};
    sr::PaneContext cx{root, d / "sessions", "p1-stem", "p1", std::nullopt, false, c.mode};
    // A new report for each case, so a deferral from one cannot be counted in another.
    sr::RestoreReport report;
    const auto out = sr::restore_seat(*c.gate, cx, pane, report);
    ASSERT_EQ(out.kind, K::Restored) << out.reason;
    EXPECT_EQ(out.held.has_value(), c.held);
    EXPECT_EQ(out.fell_back.value_or(""), c.fell_back);
    const std::string id = "seat-" + name;
    const auto t = rez::pty::terminal_info(id);
    // An ASSERT, since the checks below read through t.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->held, c.held);
    if (c.brief) {
      // A new session, named on the command line and kept as the seat's.
      ASSERT_TRUE(t->agent && t->agent->conversation_id);
      // The pane was given no conversation, so an id found here was made during the restore.
      EXPECT_EQ(t->agent->conversation_id->size(), 36u);
    }
    if (!c.line.empty()) {
      std::string want = c.line, screen;
      // Spaces are taken out of both texts because a long line wraps at the terminal's width. If
      // "carry on" is split over two rows, the joined rows still give "carryon", the same as in
      // the expected line.
      std::erase(want, ' ');
      // The fake agent draws its screen within a second here; a loaded
      // machine gets up to 20 s (scaled) before the line counts as missing.
      for (int i = 0; i < 800 * rez::testing::kTimeScale && screen.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // Each round reads the screen anew; keeping the old text could join the end of one reading
        // to the start of the next.
        screen.clear();
        if (auto lines = rez::pty::read_lines(id, 200, true))
          for (const auto& l : lines->lines) screen += l;
        // Done after the rows are joined, so padding at the end of a row goes as well.
        std::erase(screen, ' ');
      }
      EXPECT_NE(screen.find(want), std::string::npos) << screen;
    }
    if (c.gate == &tripped) {
      // Of the six cases just this one meets a gate that refuses, and a pane put off by the gate
      // has to be listed once.
      ASSERT_EQ(report.deferred.size(), 1u);
      EXPECT_EQ(report.deferred[0].reason, "the breaker is open for the test.");
    }
    // Held and running seats are closed alike, so none stays behind when the temporary folder
    // goes.
    rez::pty::close_terminal(id);
  }
}
