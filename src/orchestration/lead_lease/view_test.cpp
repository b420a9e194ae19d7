// The view a caller is told of the lead, and the answers to a retired
// session's hooks, on real files.
#include "seats/lead_seat/view.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace ll = rez::lead_lease;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::seat_grants::Who;

namespace {

// The values in this text (p1, tab-t2 and the time) come from the retired.json that the hook test
// writes, so the two change together. It is pasted unescaped into the expected JSON, so it must
// hold no double quote or backslash.
constexpr const char* kRetirement =
    "REZ: this session is retired: the lead of project p1 is now tab-t2 (since 2026-01-02T03:04:05Z). It may only "
    "read (Read, Grep, Glob and REZ's read tools); every other tool is refused, ScheduleWakeup and CronCreate "
    "included. REZ ends this session once the new lead has taken over, and files its record in Agent history. End "
    "your loop and stop here: do not try again and do not take the lead back.";

// Feeds one hook input through the guard and gives its answer as text, with "none" for no answer,
// so that the table below can compare plain strings. Input that does not parse fails the test but
// still goes on with a default value.
std::string answer_text(const fs::path& root, const Who& who, const std::string& input) {
  auto v = json::parse(input);
  EXPECT_TRUE(v) << input;
  auto a = ll::hook_answer(root, who, v ? *v : json::Value());
  return a ? json::write(*a) : "none";
}

// The answer is built by hand and compared as text, so key order and spacing count. With an empty
// tool name the reason starts with a space: " is refused: ...".
std::string denied(const std::string& tool) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
         R"("permissionDecisionReason":")" +
         tool + " is refused: " + kRetirement + R"("}})";
}

}  // namespace

// A retired session's hooks: its prompts are told, reading tools pass,
// everything else is refused; any other session or event goes on as usual.
TEST(LeadHookGuard, ARetiredSessionMayOnlyRead) {
  rez::testing::TempDir dir;
  // The record names both a seat and a terminal. The caller below gives just the terminal and is
  // still found, while a caller with the same seat but another terminal is not retired.
  rez::testing::write_file(dir.path() / "p1/.rez/retired.json",
                           R"({"retired":[{"who":{"seat":"lead-1","terminal":"seat-lead-1"},"project":"p1",)"
                           R"("successor":"tab-t2","at":"2026-01-02T03:04:05Z"}]})");
  const Who retired{.terminal = "seat-lead-1"};
  // The input is pasted in as raw JSON, so a row can pass "7" where a tool would send an object.
  const auto pre = [](const std::string& tool, const std::string& input) {
    return R"({"hook_event_name":"PreToolUse","tool_name":")" + tool + R"(","tool_input":)" + input + "}";
  };
  // The command lands inside a JSON string without escaping: "\\t" and "\\n" in the rows reach the
  // guard as a real tab and a real newline after parsing.
  const auto bash = [&](const std::string& command) { return pre("Bash", R"({"command":")" + command + R"("})"); };
  // The Bash rows mark the edge of the one command let through: `rez lead status` passes with
  // extra blanks, a tab or --json, but a semicolon, a redirect, a second line, a missing word or
  // `statusx` is refused. A PreToolUse without a tool name is refused too, and an input that is no
  // object gets no answer.
  struct Case {
    Who who;
    std::string input;
    std::string want;
  } cases[] = {
      {retired, R"({"hook_event_name":"UserPromptSubmit","prompt":"go on"})",
       std::string(R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":")") + kRetirement +
           R"("}})"},
      {retired, R"({"hook_event_name":"Stop"})", "none"},
      {retired, R"([1])", "none"},
      {retired, pre("Write", "{}"), denied("Write")},
      {retired, pre("Read", "{}"), "none"},
      {retired, pre("Glob", "7"), "none"},
      {retired, pre("mcp__rez__rez_handbook_get", "{}"), "none"},
      {retired, pre("mcp__rez__rez_lead_status", "{}"), "none"},
      {retired, pre("mcp__rez__rez_lead_take", "{}"), denied("mcp__rez__rez_lead_take")},
      {retired, pre("mcp__rez__", "{}"), denied("mcp__rez__")},
      {retired, pre("mcp__other__rez_handbook_get", "{}"), denied("mcp__other__rez_handbook_get")},
      {retired, bash("rez lead status; ls"), denied("Bash")},
      {retired, bash("rez lead status --json"), "none"},
      {retired, bash("  rez\\tlead   status "), "none"},
      {retired, bash("rez lead status > out"), denied("Bash")},
      {retired, bash("rez lead status\\nrm -rf x"), denied("Bash")},
      {retired, bash("rez lead"), denied("Bash")},
      {retired, bash("rez lead statusx"), denied("Bash")},
      {retired, pre("Bash", "{}"), denied("Bash")},
      {retired, R"({"hook_event_name":"PreToolUse"})", denied("")},
      {{.seat = "lead-1", .terminal = "seat-other"}, pre("Write", "{}"), "none"},
      {{.tab = "t2"}, pre("Write", "{}"), "none"},
      {{}, pre("Write", "{}"), "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_text(dir.path(), c.who, c.input), c.want) << c.input << " " << json::write(json::to_value(c.who));
  // The names are given here without the mcp__rez__ prefix that the hook inputs carry.
  EXPECT_TRUE(ll::read_only_tool("rez_worktrees"));
  EXPECT_TRUE(ll::read_only_tool("rez_admin"));
  EXPECT_FALSE(ll::read_only_tool("rez_lead_take"));
}

// The view of a free lease for a caller without identity, and of a held
// one for its holder and for a retired caller.
TEST(LeadView, WhatEachCallerIsTold) {
  rez::testing::TempDir dir;
  // With no files at all, the view is that of a free lease and not an error.
  auto free = ll::lease_view(dir.path(), "p1", Who{});
  ASSERT_TRUE(free) << free.error().message;
  // The whole text is compared, which also fixes what an empty field looks like: null for holder
  // and draining, "" for since, [] for the lists and {} for a caller without identity.
  EXPECT_EQ(json::to_json(*free),
            R"({"project":"p1","holder":null,"holderName":null,"holderAlive":false,"since":"","draining":null,)"
            R"("held":[],"previous":[],"retired":[],"you":{},"youAreLead":false,"youAreRetired":null,"next":"Nobody )"
            R"(holds the lead: the first `lead` mail read takes it, or `rez lead take`."})");
  // Asking for the view must not create a lease.
  EXPECT_FALSE(fs::exists(dir.path() / "p1/.rez/lead.json"));

  // The holder is a tab without a terminal. That is why each row below sees holder_alive as false,
  // and why other callers are told that nobody holds the lead although the holder's name is still
  // shown.
  rez::testing::write_file(dir.path() / "p1/.rez/lead.json",
                           R"({"holder":{"tab":"t2"},"since":"2026-01-02T03:04:05Z","held":["w1"]})");
  // This record has a seat and no terminal, so the caller with seat lead-1 matches it even though
  // it also brings tab t9.
  rez::testing::write_file(dir.path() / "p1/.rez/retired.json",
                           R"({"retired":[{"who":{"seat":"lead-1"},"project":"p1","successor":"tab-t2",)"
                           R"("at":"2026-01-02T03:04:05Z"}]})");
  struct Case {
    Who who;
    bool lead;
    bool retired;
    std::string next_starts;
  } cases[] = {
      {{.tab = "t2"}, true, false, "You hold the lead"},
      {{.seat = "lead-1", .tab = "t9"}, false, true, "You are retired: read only"},
      {{.seat = "other"}, false, false, "Nobody holds the lead"},  // tab t2 runs no terminal
      {{}, false, false, "Nobody holds the lead"},
  };
  // The first two and the last two checks hold for each caller alike; the ones between depend on
  // who asks.
  for (const auto& c : cases) {
    auto v = ll::lease_view(dir.path(), "p1", c.who);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->holder_name, "tab-t2");
    EXPECT_FALSE(v->holder_alive);
    EXPECT_EQ(v->you_are_lead, c.lead) << json::write(json::to_value(c.who));
    EXPECT_EQ(v->you_are_retired.has_value(), c.retired) << json::write(json::to_value(c.who));
    EXPECT_TRUE(v->next.starts_with(c.next_starts)) << v->next;
    EXPECT_EQ(v->held, (std::vector<std::string>{"w1"}));
    EXPECT_EQ(v->retired.size(), 1u);
  }
  // A lease that does not parse must give an error, not pass for a free one, which a caller could
  // then take.
  rez::testing::write_file(dir.path() / "p1/.rez/lead.json", "{not json");
  auto broken = ll::lease_view(dir.path(), "p1", Who{});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.ends_with("— fix or move the file; it is not overwritten"))
      << broken.error().message;
}
