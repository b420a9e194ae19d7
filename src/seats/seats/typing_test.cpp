// What typing decides before and while it types: which path a text takes,
// what reaches the terminal of it, and how the screen is read for the brief.
#include "seats/seats/typing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace seats = rez::seats;

namespace {

// Joins n numbered lines with line feeds between them and adds a last one only on request, so (3,
// false) holds two feeds and (3, true) three.
std::string lines_of_typing(int n, bool final_feed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + (i + 1 < n || final_feed ? "\n" : "");
  return s;
}

// The count is of pieces, not bytes: 600 pieces of U+00E9 make 600 characters in 1200 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}


// 40 characters, well over the 10 that is_rule_line asks for.
std::string rule() { return repeat("\u2500", 40); }

}  // namespace

// Both limits are tried on either side. Lines are the line feeds plus one for an unterminated last
// line: six lines with a final feed give 6 and stay short, while seven without one give 6 + 1 = 7
// and are pasted.
TEST(SeatTyping, WhichTextsArePastedAsABrief) {
  struct Case {
    std::string text;
    bool long_brief;
  } cases[] = {
      {"", false},
      {std::string(600, 'a'), false},
      {std::string(601, 'a'), true},
      {repeat("\u00e9", 600), false},  // characters, not bytes
      {repeat("\u00e9", 601), true},
      {lines_of_typing(6, false), false},
      {lines_of_typing(6, true), false},  // a final line feed opens no line
      {lines_of_typing(7, false), true},
      {"\n\n\n\n\n\n", false},
      {"\n\n\n\n\n\nx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(seats::is_long_brief(c.text), c.long_brief) << c.text.size() << " bytes";
}

TEST(SeatTyping, ControlCharactersNeverReachTheTerminal) {
  // The literal is split after \x01 because a hex escape swallows every hex digit that follows,
  // and the f would become part of it. U+0085 takes two bytes in UTF-8, so it is recognised only
  // once decoded; the lone \xff is ill-formed.
  const std::string given = "a\tb\r\nc\x1b[201~d\u0085e\x7f\x01" "f\xff";
  // Only the ESC byte of the paste end marker goes; the harmless "[201~" stays as plain text.
  EXPECT_EQ(seats::clean_text(given, false), "a\tbc[201~def\uFFFD");
  // Of the CR LF pair just the LF survives here.
  EXPECT_EQ(seats::clean_text(given, true), "a\tb\nc[201~def\uFFFD");
  // compose_paste does no cleaning itself, so paste_brief hands it text that clean_text has
  // already been through.
  EXPECT_EQ(seats::compose_paste("do\nit", true),
            "The task is in the brief I just pasted below. Please carry it out. \x1b[200~do\nit\x1b[201~");
  EXPECT_EQ(seats::compose_paste("do\nit", false), "\x1b[200~do\nit\x1b[201~");
}

TEST(SeatTyping, MarksOfTheBriefOnTheScreen) {
  // Stripped of white space, the head mark is "Refactortheparsersothate" and the tail mark
  // "tsoffset;thenrunthetests", so neither depends on where the screen wraps. A full copy scores
  // 2, and two copies score 4.
  const std::string brief = "Refactor the parser so that\nevery token keeps its offset; then run the tests";
  struct Case {
    const char* what;
    std::string screen;
    std::size_t marks;
  } cases[] = {
      {"nothing of it", "> \n? for shortcuts", 0},
      {"its head and tail, wrapped at other places",
       "> Refactor the parser so\n  that every token keeps its offset; then run the\n  tests", 2},
      {"the head only", "> Refactor the parser so that every tok", 1},
      {"the paste placeholder", "> [Pasted text #1 +7 lines]", 1},
      {"twice over", "Refactorthe parser sothatevery token keeps its offset;thenrunthetests\n" + brief, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(seats::count_brief_marks(c.screen, brief), c.marks) << c.what;
  // With fewer than 24 characters both marks are the whole brief, so a single sighting counts
  // twice.
  EXPECT_EQ(seats::count_brief_marks("> fix it", "fix it"), 2u) << "a short brief is its own head and tail";
  EXPECT_EQ(seats::count_brief_marks("[Pasted text #2]", " \n\t"), 1u) << "an empty brief counts the placeholder only";
  EXPECT_EQ(seats::count_brief_marks("\u00e9\u00e9", repeat("\u00e9", 30)), 0u);
  // A cut at 24 bytes would leave marks of 12 characters, each found twice here, for 4 instead of
  // 2.
  EXPECT_EQ(seats::count_brief_marks(repeat("\u00e9", 24), repeat("\u00e9", 30)), 2u) << "24 characters, not bytes";
}

TEST(SeatTyping, TheBriefInTheInputBox) {
  // Only lines strictly between the last two rules are searched, so a brief in the transcript, or
  // in an earlier box, does not count as still unsent.
  const std::string brief = "carry out the migration plan in docs/plan.md";
  struct Case {
    const char* what;
    std::string screen;
    bool inside;
  } cases[] = {
      {"between the rules", "transcript\n" + rule() + "\n> carry out the migration plan in docs/plan.md\n" + rule() + "\n? for shortcuts",
       true},
      {"the placeholder between the rules", rule() + "\n> [Pasted text #1 +9 lines]\n  " + rule() + "  \n", true},
      {"above the box", "> carry out the migration plan in docs/plan.md\nWORKING\n" + rule() + "\n> \n" + rule(), false},
      {"one rule only", rule() + "\n> carry out the migration plan in docs/plan.md", false},
      {"rules too short", repeat("\u2500", 9) + "\n> carry out the migration plan in docs/plan.md\n" + repeat("\u2500", 9), false},
      {"a rule with other characters", rule() + "-\n> carry out the migration plan\n" + rule() + "-", false},
      {"the last two rules count", rule() + "\n> carry out the migration plan in docs/plan.md\n" + rule() + "\n> \n" + rule(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(seats::brief_in_input_box(c.screen, brief), c.inside) << c.what;
}

// States are compared exactly, so "Idle" with a capital is refused like an unknown one.
TEST(SeatTyping, OnlyASeatAtItsPromptIsTypedInto) {
  struct Case {
    const char* state;
    std::optional<std::string> refusal;
  } cases[] = {
      {"idle", std::nullopt},
      {"working", std::nullopt},
      {"done", std::nullopt},
      {"blocked", "agent_blocked: 'w1' is on a dialog \u2014 answer it first; nothing was sent"},
      {"unknown", "agent_not_ready: 'w1' reads 'unknown', not an agent at its prompt \u2014 nothing was sent"},
      {"Idle", "agent_not_ready: 'w1' reads 'Idle', not an agent at its prompt \u2014 nothing was sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(seats::check_ready("w1", c.state), c.refusal) << c.state;
}

// Each option falls back on its own. An empty "until" array is kept as no states at all, not
// replaced by the defaults; non-string elements are skipped, and a negative or fractional limit
// leaves the default of 10000.
TEST(SeatTyping, WaitOptions) {
  using rez::json::Value;
  const auto parse = [](const char* text) { return rez::json::parse(text).value(); };
  struct Case {
    Value options;
    std::vector<std::string> until;
    std::uint64_t timeout_ms;
  } cases[] = {
      {Value(true), {"idle", "done", "blocked"}, 10000},
      {parse(R"({})"), {"idle", "done", "blocked"}, 10000},
      {parse(R"({"until":[],"timeout_ms":0})"), {}, 0},
      {parse(R"({"until":["idle",3,"working"],"timeout_ms":2500})"), {"idle", "working"}, 2500},
      {parse(R"({"until":"idle","timeout_ms":-5})"), {"idle", "done", "blocked"}, 10000},
      {parse(R"({"timeout_ms":2.5})"), {"idle", "done", "blocked"}, 10000},
  };
  for (const auto& c : cases) {
    const auto got = seats::wait_options(c.options, 10000);
    EXPECT_EQ(got.until, c.until) << rez::json::write(c.options);
    EXPECT_EQ(got.timeout_ms, c.timeout_ms) << rez::json::write(c.options);
  }
}

// A seat's status comes from the registry's entry while the seat is
// registered, from the caller's copy once it has left the registry but its
// terminal still runs, and is agent_not_found once the terminal is gone.
// A real terminal (sleep) stands for the agent.
TEST(SeatStatus, TheRegistryCopyThenTheCallersThenNotFound) {
  const std::string id = "seat-status-one";
  rez::pty::SpawnSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  ASSERT_TRUE(rez::pty::spawn_terminal(id, spec, false));
  // The two entries differ only in cwd, which therefore tells whose copy a status was built from.
  seats::register_seat({.name = "status-one", .terminal_id = id, .agent = "claude", .cwd = "/registry"});
  const seats::SeatEntry callers{.name = "status-one", .terminal_id = id, .agent = "claude", .cwd = "/caller"};
  // A failed status or a missing cwd reads as "-", which matches neither directory.
  auto cwd_of = [](const rez::Result<rez::json::Value, std::string>& s) {
    const auto* c = s ? s->find("cwd") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string("-");
  };
  EXPECT_EQ(cwd_of(seats::status_or_not_found(callers)), "/registry");
  seats::forget("status-one");
  EXPECT_EQ(cwd_of(seats::status_or_not_found(callers)), "/caller");
  rez::pty::close_terminal(id);
  // The terminal may outlive the close call for a moment, so this polls for up to 100 x 50 ms = 5
  // s.
  for (int i = 0; i < 100 && seats::terminal_alive(callers); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto gone = seats::status_or_not_found(callers);
  // Must stop the test on a success, since error() may only be read from a failed result.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "agent_not_found: no live agent 'status-one'");
}
