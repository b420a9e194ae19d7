/*
 * Checks agent-state detection step by step and then as a whole. A hook record, a terminal's
 * control sequences and the screen's rows are each turned into a signal, signal_choice() picks
 * between such signals, and reading_json() writes out the verdict. Most tests are tables walked by
 * one loop, with the time passed in as a plain number so that ages come out exact. The
 * rules-folder test depends on process-wide state (environment variables, the rules cache, the log
 * ring, a manual clock) and has to reset it in order. The last test runs a shell script in a real
 * terminal through the rezdev command.
 */
#include "base/env/env.hpp"
#include "terminals/agent_state/agent_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace as = rez::agent_state;
using S = as::SeatState;
using Src = as::Source;

namespace {

// The braces fill Signal in its member order (text, time, state, source), which is not the order
// of the arguments here. A text left out is nullopt, which does not compare equal to an empty
// string.
as::Signal sig(S s, Src src, std::int64_t at, std::optional<std::string> text = std::nullopt) {
  return as::Signal{std::move(text), at, s, src};
}

// ofstream does not create folders, so the parents are made first. The stream is a temporary that
// closes at the end of the statement, so the whole text is in the file before the next line of a
// test reads it. A second write to the same path replaces the old text.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps only the messages of the "agent-state" scope, so that other parts of the program logging
// into the same ring cannot upset the counts. The result covers everything still in the ring, not
// just what is new since the last call.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& e : rez::logs::ring_snapshot())
    if (e.scope == "agent-state") out.push_back(e.message);
  return out;
}

}  // namespace

// Kind 3 is the one kind here whose state hangs on its text: "idle_prompt" gives Idle, while the
// two prompts that wait for an answer give Blocked. A record marked as ended gives Unknown
// whatever its kind would say.
TEST(AgentState, HookRecords) {
  struct Case {
    std::uint8_t kind;
    std::optional<std::string> text;
    bool ended;
    S state;
    // In these cases kinds 2 and 3 pass their text through, kind 5 replaces it with "error" and
    // the others drop it, so the "x" given to kind 1 must not turn up in the signal.
    std::optional<std::string> out;
  } cases[] = {
      {0, "x", false, S::Idle, std::nullopt},
      {1, "x", false, S::Working, std::nullopt},
      {2, "Bash wants to run", false, S::Blocked, "Bash wants to run"},
      {3, "permission_prompt", false, S::Blocked, "permission_prompt"},
      {3, "ask_user_question", false, S::Blocked, "ask_user_question"},
      {3, "idle_prompt", false, S::Idle, "idle_prompt"},
      {4, "x", false, S::Done, std::nullopt},
      {5, "x", false, S::Blocked, "error"},
      {6, "x", false, S::Unknown, std::nullopt},
      {2, "x", true, S::Unknown, "x"},  // ended: unknown, the detail kept
      {1, "x", true, S::Unknown, std::nullopt},
      {3, "permission_prompt", true, S::Unknown, "permission_prompt"},
  };
  for (const auto& c : cases) {
    const auto s = as::hook_signal(as::HookRecord{c.kind, c.text, 1234, c.ended, "d"});
    EXPECT_EQ(s.state, c.state) << int(c.kind) << " " << c.text.value_or("");
    EXPECT_EQ(s.text, c.out) << int(c.kind);
    EXPECT_EQ(s.source, Src::Hook);
    EXPECT_EQ(s.at, 1234);
  }
}

// Between a progress report and a mark the newer one speaks, and at equal times the mark does. A
// notification counts up to and including an age of 600'000 ms; one millisecond more and there is
// no signal, even when its words ask for input. The asking words are found in any letter case, but
// the text keeps the program's own spelling.
TEST(AgentState, WhatTheProgramWroteToTheTerminal) {
  // Large enough that the oldest stamp in the table, now - 600'001, is still a positive time
  // (9'399'999).
  const std::int64_t now = 10'000'000;
  struct Case {
    const char* what;
    as::ScreenRecord screen;
    std::optional<as::Signal> out;
  } cases[] = {
      {"nothing", {}, std::nullopt},
      {"progress 1", {.progress_state = 1, .progress_at = now - 5}, sig(S::Working, Src::Terminal, now - 5, "OSC 9;4;1")},
      {"progress 0", {.progress_state = 0, .progress_at = now}, sig(S::Idle, Src::Terminal, now, "OSC 9;4;0")},
      {"progress older than the mark",
       {.mark_kind = 2, .mark_at = now, .progress_state = 1, .progress_at = now - 1},
       sig(S::Idle, Src::Terminal, now, "OSC 133")},
      {"mark older than the progress",
       {.mark_kind = 2, .mark_at = now - 1, .progress_state = 1, .progress_at = now},
       sig(S::Working, Src::Terminal, now, "OSC 9;4;1")},
      {"equal times go to the mark",
       {.mark_kind = 4, .mark_at = now, .progress_state = 0, .progress_at = now},
       sig(S::Working, Src::Terminal, now, "OSC 133")},
      {"a notification that asks", {.notification = "Claude NEEDS YOUR permission", .notification_at = now},
       sig(S::Blocked, Src::Terminal, now, "OSC 9: Claude NEEDS YOUR permission")},
      {"a notification that tells", {.notification = "Task finished", .notification_at = now - 600'000},
       sig(S::Done, Src::Terminal, now - 600'000, "OSC 9: Task finished")},
      {"a notification older than 10 minutes", {.notification = "Needs your input", .notification_at = now - 600'001},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as::terminal_signal(c.screen, now), c.out) << c.what;
}

// Rank decides before age: hook, then terminal, then screen. Silence turns a working verdict into
// unknown once the last output is 30'000 ms old, so 29'999 still reads as working. Blocked is
// exempt, because a program waiting for an answer has no reason to print: the dialog holds after
// 90 s without output.
TEST(AgentState, TheChoiceBetweenSignals) {
  const std::int64_t now = 10'000'000;
  // Older than the spinner at `now` on purpose: its win shows that a newer signal of lower rank
  // does not displace it, and the expected ageMs of 100 is this signal's own age.
  const auto hook_blocked = sig(S::Blocked, Src::Hook, now - 100, "permission_prompt");
  const auto progress = sig(S::Working, Src::Terminal, now - 10);
  const auto spinner = sig(S::Working, Src::Screen, now, "spinner");
  const auto dialog = sig(S::Blocked, Src::Screen, now, "dialog");
  struct Case {
    const char* what;
    std::optional<as::Signal> hook, terminal, screen;
    // A last_output of 0 stands for no output yet, and silence is then counted from `started`: now
    // - (now - 40'000) gives the ageMs of 40000 in that case.
    std::int64_t last_output, started;
    // The reading is compared as JSON text, so the order of the members and the numbers of the
    // sources are part of what is checked. Sources run 0 hook, 1 terminal, 2 screen, 3 silence and
    // 4 for no signal at all.
    std::string reading;
  } cases[] = {
      {"nothing", {}, {}, {}, 0, 1,
       R"({"state":"unknown","source":4,"confidence":0,"blocked":false,"prompt":null,"hookDetail":null,"ageMs":0})"},
      {"the hook over a spinner", hook_blocked, {}, spinner, now - 10, 1,
       R"({"state":"blocked","source":0,"confidence":4,"blocked":true,"prompt":"permission_prompt","hookDetail":"d","ageMs":100})"},
      {"progress over a dialog", {}, progress, dialog, now - 10, 1,
       R"({"state":"working","source":1,"confidence":3,"blocked":false,"prompt":null,"hookDetail":null,"ageMs":10})"},
      {"an unknown hook is passed over", sig(S::Unknown, Src::Hook, now), {}, dialog, now, 1,
       R"({"state":"blocked","source":2,"confidence":2,"blocked":true,"prompt":"dialog","hookDetail":null,"ageMs":0})"},
      {"working, output 29999 ms ago", {}, progress, {}, now - 29'999, 1,
       R"({"state":"working","source":1,"confidence":3,"blocked":false,"prompt":null,"hookDetail":null,"ageMs":10})"},
      {"working, output 30000 ms ago", {}, progress, {}, now - 30'000, 1,
       R"({"state":"unknown","source":3,"confidence":1,"blocked":false,"prompt":null,"hookDetail":null,"ageMs":30000})"},
      {"no output: silence from the start", {}, {}, spinner, 0, now - 40'000,
       R"({"state":"unknown","source":3,"confidence":1,"blocked":false,"prompt":null,"hookDetail":null,"ageMs":40000})"},
      {"a blocked verdict is never silence", {}, {}, dialog, now - 90'000, 1,
       R"({"state":"blocked","source":2,"confidence":2,"blocked":true,"prompt":"dialog","hookDetail":null,"ageMs":0})"},
  };
  for (const auto& c : cases) {
    // The detail "d" goes into every case, yet hookDetail is null unless the hook's signal is the
    // one chosen, as the case with an unknown hook shows.
    const auto r = as::signal_choice(c.hook, std::string("d"), c.terminal, c.screen, now, c.last_output, c.started);
    EXPECT_EQ(rez::json::write(as::reading_json(r)), c.reading) << c.what;
  }
}

TEST(AgentState, BuiltInScreenRules) {
  const auto claude = as::builtin_rules("claude");
  ASSERT_TRUE(claude);
  struct Case {
    const char* kind;
    // Rows from top to bottom. Several cases change the letter case or put other text around the
    // phrase, as in "(ESC TO INTERRUPT)", since a rule has to find its phrase inside a drawn line.
    std::vector<std::string> rows;
    std::optional<std::string> reason;
    S state;
  } cases[] = {
      // A dialog wins over the spinner drawn under it.
      {"claude", {"Do you want to proceed?", "\u276f 1. Yes", "esc to interrupt"}, "dialog", S::Blocked},
      {"claude", {"\u273b Thinking\u2026 (ESC TO INTERRUPT)"}, "spinner", S::Working},
      {"claude", {"\u2502 > ", "  ? for shortcuts"}, "prompt box", S::Idle},
      {"claude", {"Select login method:"}, "first-run question", S::Blocked},
      {"codex", {"Would you like to run the following command?"}, "approval", S::Blocked},
      {"codex", {"\u203a Ask Codex to do anything", "  \u23ce send"}, "composer", S::Idle},
      {"pi", {"Delete it? (y/n)"}, "question", S::Blocked},
      {"gemini", {"Apply this change?", "\u25cf 1. Allow once"}, "confirmation", S::Blocked},
      {"claude", {"nothing to see"}, std::nullopt, S::Unknown},
  };
  for (const auto& c : cases) {
    auto rules = as::builtin_rules(c.kind);
    ASSERT_TRUE(rules) << c.kind;
    // 77 is an arbitrary time; the signal must hand it back unchanged as `at`.
    auto s = as::match_rules(*rules, c.rows, 77);
    if (!c.reason) {
      EXPECT_FALSE(s) << c.kind;
      continue;
    }
    // ASSERT leaves the test at once, which keeps the lines below from dereferencing an empty
    // optional.
    ASSERT_TRUE(s) << c.kind << " " << c.rows[0];
    EXPECT_EQ(s->text, c.reason) << c.rows[0];
    EXPECT_EQ(s->state, c.state) << c.rows[0];
    EXPECT_EQ(s->source, Src::Screen);
    EXPECT_EQ(s->at, 77);
  }
  EXPECT_FALSE(as::builtin_rules("aider"));
  // Only the bottom `rows` rows count; a rule without a reason names its phrase.
  as::Rules two{"x", 2, {as::Rule{S::Blocked, "", {"Continue?"}}}};
  // Three rows against a window of 2: the phrase stands in the first row, outside the last two,
  // and nothing matches. One row lower, in the next call, it is found.
  EXPECT_FALSE(as::match_rules(two, {"continue?", "a", "b"}, 0));
  auto hit = as::match_rules(two, {"a", "continue?", "b"}, 0);
  ASSERT_TRUE(hit);
  // The text has the rule's spelling with its capital C, not the lower-case one on the screen.
  EXPECT_EQ(hit->text, "Continue?");
}

// The screen is matched in one pass; the verdict is still the first rule
// in order (and inside it the first phrase) found anywhere in the text.
TEST(AgentState, TheFirstRuleInOrderWinsWhereverItsPhraseStands) {
  // The phrases overlap on purpose. Any text holding "abc" also holds "ab", which belongs to an
  // earlier rule, so the Idle rule can never be the verdict here. In "abc then zz" both are met
  // first, but "zz" belongs to the first rule and wins.
  const as::Rules rules{"x",
                        30,
                        {as::Rule{S::Blocked, "", {"zz", "\u00dcber"}}, as::Rule{S::Working, "", {"ab", "x"}},
                         as::Rule{S::Idle, "", {"abc"}}}};
  struct Case {
    std::vector<std::string> rows;
    // The last case would contain "ab" if the rows were joined with nothing between them, so its
    // nullopt proves that a phrase cannot run from one row into the next.
    std::optional<std::string> phrase;
  } cases[] = {
      {{"abc then zz"}, "zz"},           // an earlier rule's phrase later on the screen
      {{"ab", "-- zZ"}, "zz"},           // at the very end, in any case
      {{"\u00dcBER ab"}, "\u00dcber"},   // lowered by the Unicode rules
      {{"abc"}, "ab"},                   // two rules' phrases at one place
      {{"x"}, "x"},                      // a phrase of one character
      {{"a", "bc z"}, std::nullopt},     // not across rows
  };
  for (const auto& c : cases) {
    const auto s = as::match_rules(rules, c.rows, 0);
    EXPECT_EQ(s ? s->text : std::nullopt, c.phrase) << c.rows.back();
  }
}

TEST(AgentState, RulesDocumentsAndTheirFolder) {
  struct Case {
    const char* text;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"kind":"my-agent_2","rows":5,"about":"ignored","rules":[{"state":"idle","reason":"r","any":["ready"]}]})", ""},
      {R"({"kind":"My","rows":5,"rules":[]})", "the kind My is not a kind"},
      {R"({"kind":"","rows":5,"rules":[]})", "the kind  is not a kind"},
      {R"({"kind":"k","rows":5,"rules":[{"state":"idle","reason":"r","any":[]}]})",
       "every rule needs one or more non-empty phrases of 200 characters or fewer"},
      {R"({"kind":"k","rows":5,"rules":[{"state":"idle","reason":"r","any":[""]}]})",
       "every rule needs one or more non-empty phrases of 200 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto r = as::parse_rules(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.text << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? "read" : r.error(), c.error) << c.text;
  }
  // Only the refusal is checked here, not its wording: "asleep" is not the name of a state.
  EXPECT_FALSE(as::parse_rules(R"({"kind":"k","rows":5,"rules":[{"state":"asleep","any":["x"]}]})").has_value());

  rez::testing::TempDir home;
  // Must be unset before the first check, because this variable takes precedence over
  // XDG_CONFIG_HOME and would hide the path built from it.
  rez::env::unset_process("REZ_AGENT_RULES_DIR");
  rez::env::set_process("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
  EXPECT_EQ(as::rules_dir(), home.path() / "cfg" / "rez-platform" / "agent-screen-rules");
  // This variable names the rules folder itself; unlike with XDG_CONFIG_HOME, nothing is appended
  // to it.
  rez::env::set_process("REZ_AGENT_RULES_DIR", (home.path() / "rules").c_str());
  EXPECT_EQ(as::rules_dir(), home.path() / "rules");

  // The age of cached rules follows this clock, so the 5 s below pass through advance() and the
  // test never has to wait.
  rez::clock::ManualMonotonic mono;
  // Rules kept from an earlier test would otherwise be served in place of the files written below,
  // and old messages in the ring would spoil the exact count of warnings.
  as::forget_rules_cache();
  rez::logs::clear_ring();
  const auto dir = home.path() / "rules";
  write(dir / "claude.json", R"({"kind":"claude","rows":3,"rules":[{"state":"done","reason":"mine","any":["all set"]}]})");
  // The file's name says codex but its content says claude. Such a file must serve neither kind:
  // codex falls back to its built-in rules, and claude gets the rules of claude.json.
  write(dir / "codex.json", R"({"kind":"claude","rows":3,"rules":[{"state":"done","reason":"mine","any":["all set"]}]})");
  write(dir / "pi.json", "{not json");
  write(dir / "mine.json", R"({"kind":"mine","rows":3,"rules":[{"state":"idle","reason":"ok","any":["ok"]}]})");
  EXPECT_EQ(as::rules_for_kind("claude")->rules.at(0).reason, "mine");  // the file takes the built-in's place
  EXPECT_EQ(as::rules_for_kind("mine")->rules.at(0).reason, "ok");       // a kind of one's own
  EXPECT_EQ(as::rules_for_kind("codex")->rules.at(0).reason, "first-run question");  // another kind's file
  EXPECT_EQ(as::rules_for_kind("pi")->rules.at(0).reason, "question");               // an unreadable file
  EXPECT_FALSE(as::rules_for_kind("aider"));
  const auto said = warnings();
  // Just the two faulty files are reported. A kind with no file and no built-in rules, such as
  // aider, yields nothing and logs nothing.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "codex.json in " + dir.string() + " is for kind claude; not used");
  EXPECT_TRUE(said[1].starts_with("pi.json in " + dir.string() + " cannot be read as screen rules (")) << said[1];
  // Kept for 5 s: a changed file is read after that, not before.
  write(dir / "claude.json", R"({"kind":"claude","rows":3,"rules":[{"state":"done","reason":"newer","any":["x"]}]})");
  EXPECT_EQ(as::rules_for_kind("claude")->rules.at(0).reason, "mine");
  EXPECT_EQ(warnings().size(), 2u);
  // Exactly 5000 ms is enough for the kept rules to expire; the same step after the removal below
  // brings the built-in rules back.
  mono.advance(5000);
  EXPECT_EQ(as::rules_for_kind("claude")->rules.at(0).reason, "newer");
  std::filesystem::remove(dir / "claude.json");
  mono.advance(5000);
  EXPECT_EQ(as::rules_for_kind("claude")->rules.at(0).reason, "first-run question");
  // The temporary folder goes away with the test, so neither the variable pointing into it nor
  // rules read from it may stay behind in the process.
  rez::env::unset_process("REZ_AGENT_RULES_DIR");
  as::forget_rules_cache();
}

namespace {

// A stand-in for the agent's program (the real CLI cannot run here): it
// draws one of the screens its rule set knows and writes the control
// sequences the real one writes, then waits, or ends.
constexpr const char* kFakeClaude_agent_state = R"(#!/bin/bash
case "$1" in
  dialog)   printf ' Bash command\r\n   rm -rf build\r\n Do you want to proceed?\r\n \xe2\x9d\xaf 1. Yes\r\n   2. No\r\n' ;;
  progress) printf ' Do you want to proceed?\r\n \xe2\x9d\xaf 1. Yes\r\n'; printf '\033]9;4;1\007' ;;
  notify)   printf '\033]7501;state=blocked:kind=permission:app=claude\007\033]9;Claude needs your permission\007' ;;
  spinner)  printf '\xe2\x9c\xbb Working\xe2\x80\xa6 (esc to interrupt)\r\n' ;;
  exit)     printf ' Do you want to proceed?\r\n'; exit 0 ;;
esac
sleep 30
)";

}  // namespace

// Every case starts a program and waits for its output to settle, 500 ms unless --settle says
// otherwise. The script's closing sleep keeps it alive well past that, so its screen is read while
// it still runs.
TEST(AgentState, ClassifyRealTerminalsThroughRezdev) {
  rez::testing::TempDir bin;
  const auto fake = bin.path() / "fake-claude";
  write(fake, kFakeClaude_agent_state);
  // A file made by ofstream is not executable, and the terminal could not start the script without
  // this.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // The script's folder goes in front so that the bare name fake-claude is found; the rest of PATH
  // stays because the script itself needs sleep.
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  // A folder that is never created, so the built-in rules apply whatever rule files the machine
  // running the test has.
  const std::string rules = (bin.path() / "no-rules").string();
  const auto classify = [&](const std::string& args) {
    auto r = rez::testing::rezdev("pty classify claude " + args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    auto v = rez::json::parse(r.out);
    return v ? *v : rez::json::Value();
  };
  rez::env::set_process("PATH", path.c_str());
  rez::env::set_process("REZ_AGENT_RULES_DIR", rules.c_str());
  // Gives a member as JSON text: strings keep their quotes and numbers have none, which is why the
  // expected values below are written as R"("blocked")" and "2". A missing member reads as "none".
  const auto field = [](const rez::json::Value& v, const char* k) {
    const auto* m = v.find(k);
    return m ? rez::json::write(*m) : std::string("none");
  };
  struct Case {
    std::string args;
    // Only the fields named are compared; ageMs is left out because it differs from one real run
    // to the next. In the exit case a dialog phrase is still on the screen, yet the state is
    // unknown: an ended program's screen no longer counts.
    std::vector<std::pair<const char*, std::string>> fields;
  } cases[] = {
      {"-- fake-claude dialog", {{"state", R"("blocked")"}, {"source", "2"}, {"confidence", "2"}, {"prompt", R"("dialog")"}}},
      // The progress report outranks the dialog still on the screen.
      {"-- fake-claude progress", {{"state", R"("working")"}, {"source", "1"}, {"confidence", "3"}}},
      {"-- fake-claude notify", {{"state", R"("blocked")"}, {"prompt", R"("OSC 9: Claude needs your permission")"}}},
      {R"(--hook '{"kind":2,"text":"permission_prompt","detail":"d"}' -- fake-claude spinner)",
       {{"state", R"("blocked")"}, {"source", "0"}, {"confidence", "4"}, {"hookDetail", R"("d")"}}},
      {"--settle 300 -- fake-claude spinner", {{"state", R"("working")"}, {"source", "2"}}},
      {"-- fake-claude exit", {{"state", R"("unknown")"}, {"source", "4"}, {"confidence", "0"}}},
  };
  for (const auto& c : cases) {
    const auto reading = classify(c.args);
    for (const auto& [k, want] : c.fields) EXPECT_EQ(field(reading, k), want) << c.args << ": " << rez::json::write(reading);
  }
  // The JSON breaks off after the colon. The command reads the hook record before it spawns
  // anything, so it fails without a terminal being started.
  auto bad = rez::testing::rezdev("pty classify claude --hook '{\"kind\":' -- fake-claude dialog");
  EXPECT_EQ(bad.code, 1);
  rez::env::unset_process("REZ_AGENT_RULES_DIR");
}
