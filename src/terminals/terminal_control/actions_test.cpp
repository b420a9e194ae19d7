// The target rule over real terminals of this process, the label rule and
// the action log.
#include "base/env/env.hpp"
#include "terminals/terminal_control/actions.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace tc = rez::terminal_control;
namespace pty = rez::pty;

namespace {

// Starts a real program that runs longer than the test needs, because resolve_target searches the
// live terminals of this process. The order of the calls sets the positions.
pty::TerminalInfo open_actions(const std::string& id, const std::string& label, std::optional<std::string> project) {
  pty::SpawnSpec s;
  s.program = "sleep";
  s.args = {"30"};
  s.label = label;
  s.project_id = project;
  auto info = pty::spawn_terminal(id, s, false);
  EXPECT_TRUE(info) << info.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct start times
  return *info;
}

}  // namespace

TEST(TerminalTarget, Rule) {
  const auto a = open_actions("run-aaaa00000001", "build", "web");
  const auto b = open_actions("run-bbbb00000002", "BUILD", "api");
  // The third terminal is labelled "2", so a lookup by label and one by position give different
  // answers for that text.
  const auto c = open_actions("run-cccc00000003", "2", std::nullopt);
  struct Case {
    std::string target;
    std::optional<std::string> project;
    std::string want;  // a PTY id, or the refusal's code
  };
  // Positions follow the start order, so "1" and "0001" both mean the first terminal. "0", "9" and
  // "xyz" match nothing and are too short to be tried as the end of an id. "Build" matches two
  // labels regardless of case until the project api picks one.
  const Case cases[] = {
      {a.terminal_id, {}, a.id},
      {b.id, {}, b.id},
      {"  run-cccc00000003 ", {}, c.id},
      {"Build", {}, "ambiguous"},
      {"Build", "api", b.id},
      {"2", {}, c.id},  // a label before a position
      {"1", {}, a.id},
      {"0001", {}, a.id},
      {"0", {}, "not_found"},
      {"9", {}, "not_found"},
      {"xyz", {}, "not_found"},
      {a.terminal_id.substr(a.terminal_id.size() - 8), {}, a.id},
      {"", {}, "not_found"},
  };
  for (const auto& k : cases) {
    auto r = tc::resolve_target(k.target, k.project);
    if (r)
      EXPECT_EQ(r->id, k.want) << "'" << k.target << "'";
    else
      EXPECT_EQ(r.error().body.find("code")->as_string(), k.want) << "'" << k.target << "'";
  }
  // The space is ignored for matching but kept in the sentence, which quotes the target as sent.
  auto amb = tc::resolve_target(" Build", std::nullopt);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().body.find("error")->as_string(), "' Build' names 2 terminals; use one of their ids");
  EXPECT_EQ(amb.error().body.find("matches")->as_array().size(), 2u);
  // Terminals are shared across the process, so those left open would count in the positions and
  // labels of later lookups.
  for (const auto& t : {a, b, c}) pty::close_terminal(t.id);
}

TEST(TerminalTarget, LabelRule) {
  // Outer blanks are trimmed before the length is judged, and 64 is still allowed. A tab, a
  // zero-width space or a direction mark inside refuses the label instead of being removed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  tests  ", "tests"},
      {std::string(64 * 2, 'x').substr(0, 64), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u200bb", std::nullopt},
      {"a\u202eb", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tc::check_label(in), want) << in;
  // 64 of these letters take 128 bytes, so this shows that the limit counts characters.
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\u00e9";
  EXPECT_EQ(tc::check_label(e64), e64);
  EXPECT_FALSE(tc::check_label(e64 + "\u00e9"));
}

TEST(TerminalTarget, ActionLogLines) {
  rez::testing::TempDir dir;
  // Must come before the first log_action, so that the lines go to the temporary directory and not
  // to the user's own log.
  rez::env::set_process("XDG_DATA_HOME", dir.path().c_str());
  // Filled in by hand: logging reads only these fields and needs no running terminal.
  pty::TerminalInfo t;
  t.id = "run-000000000001";
  t.terminal_id = "t-x";
  t.label = "l";
  tc::log_action("run", t, tc::Caller{false, "cli", std::nullopt}, "allowed", std::string("true"));
  tc::log_action("send", t, tc::Caller{true, "ada", std::string("g1")}, "allowed", std::nullopt);
  auto lines = rez::testing::read_lines(dir / "terminal-actions.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  auto first = rez::json::parse(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("origin")->as_string(), "person:cli");
  EXPECT_EQ(first->find("rule")->as_string(), "true");
  EXPECT_EQ(rez::json::write(*first->find("terminal")), R"({"id":"t-x","pty":"run-000000000001","label":"l","project":null})");
  // The grant's id is not written out; the origin only says that there is one.
  EXPECT_EQ(rez::json::parse(lines[1])->find("origin")->as_string(), "seat:ada (grant)");
  // A log over 2 MiB moves aside before the next line.
  rez::testing::write_file(dir / "terminal-actions.jsonl", std::string(2097153, 'x'));
  tc::log_action("close", t, tc::Caller{false, "ui", std::nullopt}, "allowed", std::nullopt);
  EXPECT_EQ(rez::testing::read_lines(dir / "terminal-actions.jsonl").size(), 1u);
  // The filler has no line break, so a record added to it would also count as one line. The older
  // file is what proves the move.
  EXPECT_TRUE(std::filesystem::exists(dir / "terminal-actions.jsonl.1"));
  rez::env::unset_process("XDG_DATA_HOME");
}
