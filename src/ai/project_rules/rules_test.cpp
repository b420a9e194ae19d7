/*
 * Checks how rule files are parsed, how front-matter values lose their quotes and comments, and
 * how compiled conditions judge a value, all from text held in memory. The parse tests hand whole
 * rule files to parse_rule and read back the fields, the hash or the error; the other tests call
 * unquote, strip_quotes, compile_condition and condition_holds directly. Most error sentences are
 * compared word for word, so a change of wording in the parser needs the same change in the table
 * here.
 */
#include "ai/project_rules/rules.hpp"

#include <gtest/gtest.h>

#include "store/digest/digest.hpp"

namespace rez::project_rules {
namespace {

// A rule without an error gives an empty string, so a table row whose text unexpectedly parses
// fails its comparison instead of reading an empty optional.
std::string error_of_rules(std::string_view text) { return parse_rule("r.md", text).error.value_or(""); }

TEST(ProjectRuleParse, AWellFormedRuleAndItsDefaults) {
  // The doubled backslash is C++ escaping: the file holds `rm\s+-rf`, and the parser must pass
  // that single backslash on to the regex untouched.
  const std::string text = "---\nevent: bash\naction: block\npattern: rm\\s+-rf\n---\nDo not delete trees.\n";
  const ProjectRule r = parse_rule("no-rm.md", text);
  // The streamed part runs only when the expectation fails, which is just when the error is set,
  // so the dereference is valid.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.name, "no-rm");
  EXPECT_EQ(r.event, RuleEvent::Bash);
  EXPECT_EQ(r.action, RuleAction::Block);
  ASSERT_EQ(r.conditions.size(), 1u);
  // A bare `pattern` key becomes one regex condition with no field; the view shows that missing
  // field as "(main)".
  EXPECT_FALSE(r.conditions[0].field);
  EXPECT_EQ(r.conditions[0].op, Operator::RegexMatch);
  EXPECT_EQ(r.conditions_view[0].field, "(main)");
  EXPECT_EQ(r.conditions_view[0].op, "regex_match");
  EXPECT_EQ(r.message, "Do not delete trees.");
  EXPECT_EQ(r.hash, store::digest::sha256_hex(text));
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.tracked || r.over_limit);

  // A byte-order mark and CRLF lines read the same; the hash is of every byte.
  const std::string bom = "\xEF\xBB\xBF---\r\nevent: bash\r\naction: block\r\npattern: rm\\s+-rf\r\n---\r\nDo not delete trees.\r\n";
  const ProjectRule b = parse_rule("no-rm.md", bom);
  EXPECT_FALSE(b.error) << *b.error;
  EXPECT_EQ(b.message, r.message);
  // The carriage return must be gone from the value: left at the end of the pattern, it would make
  // the regex demand one in the command.
  EXPECT_EQ(b.conditions[0].pattern, "rm\\s+-rf");
  EXPECT_EQ(b.hash, store::digest::sha256_hex(bom));

  // Covers the looser layout: list items may be indented or not, a `#` line or a blank line may
  // stand between them, and a top-level key such as `event` ends the list. A `name` key wins over
  // the file name.
  const ProjectRule c = parse_rule("guard",
                                   "---\nname: Mine\nenabled: off\nconditions:\n  - field: command\n    operator: regex\n"
                                   "    pattern: x\n# a comment\n\n- field: tool\n  operator: equals\n  pattern: Bash\n"
                                   "event: file\n---\n\n\nSay why.");
  EXPECT_FALSE(c.error) << *c.error;
  EXPECT_EQ(c.name, "Mine");
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.event, RuleEvent::File);
  ASSERT_EQ(c.conditions.size(), 2u);
  // The view keeps the operator word as the person wrote it, here the short form "regex".
  EXPECT_EQ(c.conditions_view[0].op, "regex");
  EXPECT_EQ(c.conditions[1].op, Operator::Equals);
  EXPECT_EQ(c.message, "Say why.");
  // `off` switched the rule above off, but `False` with a capital does not: the rule stays on and
  // no error is asked for here.
  EXPECT_TRUE(parse_rule("x.md", "---\nenabled: False\npattern: a\n---\nm").enabled);
  // The name is set even when the text is empty, and only `.md` is cut from the file name.
  EXPECT_EQ(parse_rule("x.txt", "").name, "x.txt");
}

TEST(ProjectRuleParse, EachFormatErrorHasItsSentence) {
  const std::string fields = "command, file_path, new_text, old_text, prompt, message, tool";
  struct Case {
    std::string text, error;
  };
  // Where a text breaks two rules, the row fixes which error is reported first: `pattern: ''` with
  // an empty message complains of the pattern. A block with no lines between its fences counts as
  // not closed, words and field names are matched with their case, and an invisible character is
  // refused in the block and in the message alike.
  const Case cases[] = {
      {"name: x\n---\nm", "the file does not start with a `---` block"},
      {"---\n---\nm", "the `---` block is not closed"},
      {"---\npattern: a\n", "the `---` block is not closed"},
      {"---\njust words\n---\nm", "cannot read the line `just words`"},
      {"---\nconditions:\n- field command\n---\nm", "cannot read the condition line `- field command`"},
      {"---\ncolour: red\n---\nm", "`colour` is not a key; the keys are name, event, action, pattern, conditions and enabled"},
      {"---\nconditions:\n- field: command\n  flags: i\n---\nm", "`flags` is not a condition key; use field, operator and pattern"},
      {"---\nconditions:\n  field: command\n---\nm", "a condition must start with `- field:`"},
      {"---\nconditions:\n-field: command\n---\nm", "`-field` is not a key; the keys are name, event, action, pattern, conditions and enabled"},
      {"---\nevent: Bash\npattern: a\n---\nm", "`Bash` is not an event; use bash, file, prompt, stop or all"},
      {"---\naction: deny\npattern: a\n---\nm", "`deny` is not an action; use warn or block"},
      {"---\nconditions:\n- operator: contains\n  pattern: a\n---\nm", "a condition has no `field`"},
      {"---\npattern: ''\n---\n", "the rule has no `pattern` and no `conditions`, so it would match everything"},
      {"---\npattern: a\n---\n  \n", "the rule has no message below the `---` block: say what is wrong and what to do instead"},
      {"---\nconditions:\n- field: Command\n  pattern: a\n---\nm", "`Command` is not a field; the fields are " + fields},
      {"---\nconditions:\n- field: command\n---\nm", "a condition has no pattern"},
      {"---\nconditions:\n- field: command\n  operator: like\n  pattern: a\n---\nm",
       "`like` is not an operator; use regex_match, contains, not_contains, equals, starts_with or ends_with"},
      {"---\npattern: (\n---\nm", "the pattern `(` does not compile: missing ): ("},
      {"---\npattern: a\u200b\n---\nm", "the file holds an invisible character (U+200B), which could hide text from you: remove it"},
      {"---\npattern: a\n\xE2\x80\xAE", "the file holds an invisible character (U+202E), which could hide text from you: remove it"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_rules(c.text), c.error) << c.text;
  // A pattern too big to compile within the limit.
  EXPECT_EQ(error_of_rules("---\npattern: ((((a{100}){100}){100}){100})\n---\nm").rfind("the pattern `", 0), 0u);
  // Only the start of the sentence and the words before the reason are checked, as the reason
  // itself comes from RE2. The four nested repeats ask for 100 x 100 x 100 x 100 = 100,000,000
  // copies of `a`.
  EXPECT_NE(error_of_rules("---\npattern: ((((a{100}){100}){100}){100})\n---\nm").find("does not compile: "), std::string::npos);
  // Fields read before the error stay.
  const ProjectRule r = parse_rule("x.md", "---\nevent: stop\naction: deny\n---\nm");
  // `event` stands before the bad `action`, so it is kept; the message stays empty although `m`
  // follows the block.
  EXPECT_EQ(r.event, RuleEvent::Stop);
  EXPECT_TRUE(r.message.empty());
}

TEST(ProjectRuleParse, ValuesQuotesAndComments) {
  // A `#` starts a comment only after a space, so `a#b` stays whole. Inside single quotes a
  // doubled quote stands for one; inside double quotes `\"` gives a quote, while the backslash in
  // `\b` is kept. A quote that never closes is left as plain text.
  struct Case {
    const char* raw;
    const char* value;
  } cases[] = {
      {"  plain  ", "plain"},
      {"a #note", "a"},
      {"a#b", "a#b"},
      {"'x' trailing", "x"},
      {"\"x\" # c", "x"},
      {"'it''s'", "it's"},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"\"a\\b\"", "a\\b"},
      {"'unclosed", "'unclosed"},
      {"''", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.raw), c.value) << c.raw;
  // A lone quote is both the first and the last character, so a check of the two ends alone would
  // wrongly take it for a pair.
  EXPECT_EQ(strip_quotes("'"), "'");
  EXPECT_EQ(strip_quotes("'a\""), "'a\"");
}

TEST(ProjectRuleParse, OperatorsCompareAsTheyAreNamed) {
  struct Case {
    const char* op;
    const char* pattern;
    const char* value;
    bool holds;
  } cases[] = {
      {"contains", "RM", "rm -rf x", false},  {"regex_match", "RM", "rm -rf x", true},
      {"contains", "rf", "rm -rf x", true},   {"not_contains", "rf", "rm -rf x", false},
      {"equals", "Bash", "Bash", true},       {"equals", "Bash", "bash", false},
      {"starts_with", "git ", "git push", true}, {"ends_with", ".env", "a/.env", true},
      {"ends_with", ".env", "a/.envrc", false},
  };
  for (const auto& c : cases) {
    // The field has no part in the result, since condition_holds is given the value directly; it
    // only has to be a valid one.
    auto cond = compile_condition(std::string("command"), c.op, c.pattern);
    // This must be an ASSERT: the next line dereferences the condition, which is not there when
    // compiling failed.
    ASSERT_TRUE(cond) << cond.error().message;
    EXPECT_EQ(condition_holds(*cond, c.value), c.holds) << c.op << " " << c.pattern << " " << c.value;
  }
}

}  // namespace
}  // namespace rez::project_rules
