/*
 * Judges hook events against rule files written into a temporary checkout. A test writes its rules
 * first, recording trust in their hashes along the way, then passes an event as JSON text to the
 * checkout's judge method. Two helpers flatten the outcome and its journal into short strings, so
 * a table of cases can compare them with plain equality. The cases of one test share the same
 * files and settings. The last test also calls the text cap, the parser and the reason builder
 * directly.
 */
#include "ai/project_rules/hook.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::project_rules {
namespace {

namespace fs = std::filesystem;

// A checkout with rules, every one trusted unless named in `untrusted`.
struct Checkout {
  testing::TempDir t;
  project::guards::Settings settings;
  // Trust is recorded as the hash parse_rule takes of the same text, keyed by file name. Writing a
  // file again with trust=false would leave the older hash in place, which then no longer matches
  // the text.
  void rule(const std::string& file, const std::string& text, bool trust = true) {
    testing::write_file(t.path() / ".rez/rules" / file, text);
    if (trust) settings.rules_trusted[file] = parse_rule(file, text).hash;
  }
  // The parse result is dereferenced unchecked, so the event must be valid JSON. The ids p1 and s1
  // given here are the ones the journal check looks for.
  HookOutcome judge(const std::string& event) {
    return evaluate_hook("p1", t.path(), settings, *json::parse(event), SeatContext{std::string("s1"), std::nullopt, std::nullopt});
  }
};

// A denial is shown ahead of any output, so an outcome holding both would show only the denial.
std::string shown_hook(const HookOutcome& o) {
  if (o.deny) return "deny: " + *o.deny;
  if (o.output) return json::write(*o.output);
  return "none";
}

std::string actions(const HookOutcome& o) {
  std::string out;
  for (const auto& e : o.journal) out += (out.empty() ? "" : " ") + e.find("action")->as_string() + ":" + e.find("file")->as_string();
  return out;
}

TEST(ProjectRuleHook, EventsJudgeTheirRulesOnTheirFields) {
  Checkout c;
  c.rule("a-bash.md", "---\nevent: bash\naction: block\npattern: rm\\s+-rf\n---\nNo tree deletes.\n");
  c.rule("b-file.md", "---\nevent: file\naction: block\npattern: rm -rf\n---\nNot in files either.\n");
  // This rule names no action, and the cases expect a warning from it. It reads only old_text, so
  // `ls KEEP` in a Bash command leaves it silent while an Edit replacing KEEP sets it off.
  c.rule("c-all.md", "---\nevent: all\nconditions:\n- field: old_text\n  operator: contains\n  pattern: KEEP\n---\nKeep it.\n");
  c.rule("d-tool.md", "---\npattern: ^Read$\n---\nReading.\n");
  c.rule("e-prompt.md", "---\nevent: prompt\npattern: deploy\n---\nDeploys go through the pipeline.\n");
  // The pattern `.` matches any command that isn't empty, so if this untrusted rule ran, `ls KEEP`
  // would be refused instead of giving `none`.
  c.rule("f-untrusted.md", "---\nevent: bash\naction: block\npattern: .\n---\nNever runs.\n", false);
  struct Case {
    std::string event, outcome, journal;
  };
  // The two MultiEdit cases show how edits are matched: `rm` and `-rf` in separate edits don't add
  // up to `rm -rf`, but one edit holding the whole text does. `DEPLOY` sets off the pattern
  // `deploy` because regexes are compiled without regard to case. The last three cases, another
  // event name, no event name and a JSON array, all pass without effect.
  const Case cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})",
       "deny: rule `a-bash` (.rez/rules/a-bash.md): No tree deletes.", "refused:a-bash.md"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls KEEP"}})", "none", ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"a","old_string":"KEEP","new_string":"x"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"REZ project-rules: rule `c-all` (.rez/rules/c-all.md): Keep it."}})",
       "warned:c-all.md"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"MultiEdit","tool_input":{"edits":[{"new_string":"rm"},{"new_string":"-rf"},{"new_string":"x"}]}})",
       "none", ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"MultiEdit","tool_input":{"edits":[{"new_string":"a rm -rf"},{"new_string":"b"}]}})",
       "deny: rule `b-file` (.rez/rules/b-file.md): Not in files either.", "refused:b-file.md"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"mcp__rez__rez_repo_write","tool_input":{"path":"x","content":"rm -rf"}})",
       "deny: rule `b-file` (.rez/rules/b-file.md): Not in files either.", "refused:b-file.md"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"rm -rf"}})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"REZ project-rules: rule `d-tool` (.rez/rules/d-tool.md): Reading."}})",
       "warned:d-tool.md"},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"please DEPLOY now"})",
       R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"REZ project-rules: rule `e-prompt` (.rez/rules/e-prompt.md): Deploys go through the pipeline."}})",
       "warned:e-prompt.md"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})", "none", ""},
      {R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /"}})", "none", ""},
      {R"([1])", "none", ""},
  };
  for (const auto& k : cases) {
    const HookOutcome o = c.judge(k.event);
    EXPECT_EQ(shown_hook(o), k.outcome) << k.event;
    EXPECT_EQ(actions(o), k.journal) << k.event;
  }
  const HookOutcome refused = c.judge(cases[0].event);
  ASSERT_EQ(refused.journal.size(), 1u);
  // The position found must equal the length of what comes before it: 6 characters for `{"at":`,
  // the digits of the time, and 1 for the comma. With a 13-digit time that is 20. This proves that
  // `at` comes first and that the other keys follow in exactly this order.
  EXPECT_EQ(json::write(refused.journal[0]).find(R"("guard":"project-rules","action":"refused","project":"p1","seat":"s1","orch":null,"node":null,"tool":"Bash","rule":"a-bash","file":"a-bash.md")"),
            std::string(R"({"at":)").size() + std::to_string(refused.journal[0].find("at")->as_int()).size() + 1)
      << json::write(refused.journal[0]);
}

TEST(ProjectRuleHook, StopsReadTheLastMessageAndAreNotSentBackTwice) {
  Checkout c;
  c.rule("block.md", "---\nevent: stop\naction: block\npattern: done\n---\nRun the tests first.\n");
  c.rule("warn.md", "---\nevent: stop\npattern: TODO\n---\nA TODO is left.\n");
  const std::string transcript = (c.t.path() / "t.jsonl").string();
  // The assistant's message has two text parts and is followed by a user line. The case that reads
  // this file expects both rules to match, so both parts must be read and the later user line
  // passed over.
  testing::write_file(transcript, R"({"type":"assistant","message":{"content":[{"type":"text","text":"all done"},{"text":"TODO x"}]}})"
                                  "\n" R"({"type":"user","message":{}})" "\n");
  // The same kind of assistant line, but in a file whose name ends in .json; the case using it
  // expects no outcome although the text says `done`.
  testing::write_file(c.t.path() / "t.json", R"({"type":"assistant","message":{"content":[{"text":"done"}]}})");
  struct Case {
    std::string event, outcome, journal;
  };
  const std::string both = "REZ project-rules: rule `block` (.rez/rules/block.md): Run the tests first.";
  const Case cases[] = {
      {R"({"hook_event_name":"Stop","last_assistant_message":"done"})",
       R"({"decision":"block","reason":")" + both + R"("})", "refused:block.md"},
      {R"({"hook_event_name":"Stop","stop_hook_active":true,"last_assistant_message":"done"})", "none", "let through:block.md"},
      {R"({"hook_event_name":"Stop","stop_hook_active":true,"last_assistant_message":"done TODO"})",
       R"({"systemMessage":"REZ project-rules: rule `warn` (.rez/rules/warn.md): A TODO is left."})",
       "let through:block.md warned:warn.md"},
      {R"({"hook_event_name":"Stop","stop_hook_active":true,"transcript_path":)" + json::write(json::Value(transcript)) + "}",
       R"({"systemMessage":"REZ project-rules: rule `warn` (.rez/rules/warn.md): A TODO is left."})",
       "let through:block.md warned:warn.md"},
      {R"({"hook_event_name":"Stop","transcript_path":)" + json::write(json::Value((c.t.path() / "t.json").string())) + "}",
       "none", ""},
  };
  for (const auto& k : cases) {
    const HookOutcome o = c.judge(k.event);
    EXPECT_EQ(shown_hook(o), k.outcome) << k.event;
    EXPECT_EQ(actions(o), k.journal) << k.event;
  }
}

TEST(ProjectRuleHook, CapsReasonsAndRulesThatDoNotRun) {
  const std::string big = std::string(1'000'000, 'a') + "\xC3\xA9" + std::string(1'000'000, 'b');
  const std::string capped = cap_text(big);
  // The one byte above the cap is the newline that joins the kept head to the kept tail.
  EXPECT_LE(capped.size(), kCapBytes + 1);
  EXPECT_EQ(capped.substr(0, 524'288), std::string(524'288, 'a'));
  EXPECT_EQ(capped.substr(capped.size() - 524'288), std::string(524'288, 'b'));
  EXPECT_EQ(cap_text("short"), "short");
  // A cut that would split a character moves to its boundary.
  const std::string split = cap_text(std::string(524'287, 'a') + "\xC3\xA9" + std::string(600'000, 'b'));
  // The cut at 524,288 would fall between the two bytes of the character that starts at offset
  // 524,287. The head therefore ends after 524,287 letters, and the joining newline is the next
  // byte.
  EXPECT_EQ(split.substr(0, 524'288), std::string(524'287, 'a') + "\n");
  ProjectRule r = parse_rule("long.md", "---\npattern: x\n---\n" + std::string(3000, 'm'));
  // A message of 3000 characters is cut to 1000 in the reason, with no mark added where it was
  // cut.
  EXPECT_EQ(reason_text(r), "rule `long` (.rez/rules/long.md): " + std::string(1000, 'm'));

  Checkout c;
  // The tool is named `x` and so is each pattern below, so only the state of each rule keeps it
  // quiet: switched off, failing to parse, or not trusted. The first two do have their hash
  // recorded as trusted, which alone is not enough to make them run.
  c.rule("off.md", "---\nenabled: no\npattern: x\n---\nOff.\n");
  c.rule("bad.md", "---\nevent: nope\npattern: x\n---\nBad.\n");
  c.rule("new.md", "---\npattern: x\n---\nNew.\n", false);
  const HookOutcome o = c.judge(R"({"hook_event_name":"PreToolUse","tool_name":"x","tool_input":{}})");
  EXPECT_EQ(shown_hook(o), "none");
  EXPECT_TRUE(o.journal.empty());
}

}  // namespace
}  // namespace rez::project_rules
