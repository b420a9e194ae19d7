/*
 * Turns the bytes of a rule file into a rule with compiled conditions, or into one that carries an
 * error message. The parser derives a name and hash first, then reads the front block line by line
 * into plain text keys, and only afterwards checks the words, compiles the patterns and takes the
 * message below the block. The first mistake stops the reading, but the rule is still returned so
 * that it can be shown. When events are judged, the compiled conditions are tested one at a time
 * against a text the caller picks. Nothing here touches the disk or keeps state between calls.
 */
#include "ai/project_rules/rules.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "ai/surface_audit/audit.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"

namespace rez::project_rules {

namespace {

constexpr std::string_view kFields[] = {"command", "file_path", "new_text", "old_text", "prompt", "message", "tool"};
constexpr std::string_view kKeys[] = {"name", "event", "action", "pattern", "conditions", "enabled"};
constexpr std::string_view kConditionKeys[] = {"field", "operator", "pattern"};

// An exact comparison that heeds case: `Event` is not a key. The array's length is deduced, so a
// word can be added to a list without changing a count.
template <std::size_t N>
bool rules_one_of(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

std::string rules_trim(std::string_view s) { return std::string(text::trim(s)); }

struct KeyLine {
  std::string key, value;
};

// "key: value" split at the first colon; none without one.
std::optional<KeyLine> rules_key_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyLine{rules_trim(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

void rules_replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps the replacement from being matched again. `from` must
  // not be empty, or the search would match at every position.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The first invisible character other than U+FEFF, as the message names it.
std::optional<std::string> rules_invisible(std::string_view raw) {
  while (!raw.empty()) {
    const auto d = text::decode_step(raw);
    // At least one byte is dropped each turn, so the loop ends even if a failed decode reports a
    // length of 0. Bytes that don't decode are skipped, not reported.
    raw.remove_prefix(std::max<std::size_t>(d.len, 1));
    if (!d.valid || d.cp == 0xFEFF || !surface_audit::is_invisible(d.cp)) continue;
    char code[16];
    // At least four hex digits in capitals: a zero width space gives `200B`.
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(d.cp));
    return std::string(code);
  }
  return std::nullopt;
}

}  // namespace

// These are the same words rules_read accepts for `event`, so what the view shows can be copied
// back into a file; change both together.
std::string_view event_word(RuleEvent e) {
  switch (e) {
    case RuleEvent::Bash: return "bash";
    case RuleEvent::File: return "file";
    case RuleEvent::Prompt: return "prompt";
    case RuleEvent::Stop: return "stop";
    case RuleEvent::All: return "all";
  }
  return "all";
}

std::string_view action_word(RuleAction a) { return a == RuleAction::Block ? "block" : "warn"; }

std::string_view operator_word(Operator o) {
  switch (o) {
    case Operator::RegexMatch: return "regex_match";
    case Operator::Contains: return "contains";
    case Operator::NotContains: return "not_contains";
    case Operator::Equals: return "equals";
    case Operator::StartsWith: return "starts_with";
    case Operator::EndsWith: return "ends_with";
  }
  return "regex_match";
}

// Quotes are removed only when the same mark stands at both ends, so a lone `"` or `"a'` comes
// back unchanged. Between single quotes `''` becomes `'`; between double quotes only `\"` is
// unescaped. Other backslashes stay, so a regex such as `"\s+"` keeps its meaning.
std::string strip_quotes(std::string_view t) {
  if (t.size() < 2 || t.front() != t.back() || (t.front() != '\'' && t.front() != '"')) return std::string(t);
  std::string inner(t.substr(1, t.size() - 2));
  if (t.front() == '\'')
    rules_replace_all(inner, "''", "'");
  else
    rules_replace_all(inner, "\\\"", "\"");
  return inner;
}

// Reads a value as written after the colon, dropping a trailing comment. `"a # b" # note` is cut
// after the second quote and gives `a # b`, while the unquoted `rm # note` gives `rm`. In an
// unquoted value a `#` starts a comment only after a space, so `a#b` is kept whole.
std::string unquote(std::string_view value) {
  std::string t = rules_trim(value);
  if (!t.empty() && (t[0] == '"' || t[0] == '\'')) {
    const char q = t[0];
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] != q) continue;
      if (q == '"' && t[i - 1] == '\\') continue;
      // A doubled single quote stands for one quote inside the text, so both are stepped over:
      // `'it''s'` ends at its last quote and gives `it's`.
      if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        ++i;
        continue;
      }
      // Whatever follows the closing quote is dropped. Without a closing quote the loop runs out
      // and the text stays whole.
      t.resize(i + 1);
      break;
    }
    return strip_quotes(t);
  }
  if (const auto comment = t.find(" #"); comment != std::string::npos) t = rules_trim(std::string_view(t).substr(0, comment));
  return strip_quotes(t);
}

// An absent field stands for the shorthand pattern, whose text the rule doesn't name. The checks
// run in a fixed order, field, pattern, operator and then regex, so a condition with several
// mistakes reports the first of these.
Result<RuleCondition> compile_condition(const std::optional<std::string>& field, std::string_view op,
                                       std::string_view pattern) {
  if (field && !rules_one_of(*field, kFields)) {
    std::string all;
    for (auto f : kFields) all += (all.empty() ? "" : ", ") + std::string(f);
    return fail("`" + *field + "` is not a field; the fields are " + all);
  }
  // An empty text is contained in every text, so such a condition would hold for anything, or with
  // not_contains for nothing.
  if (pattern.empty()) return fail("a condition has no pattern");
  RuleCondition c;
  c.field = field;
  c.pattern = std::string(pattern);
  if (op == "regex_match" || op == "regex")
    c.op = Operator::RegexMatch;
  else if (op == "contains")
    c.op = Operator::Contains;
  else if (op == "not_contains")
    c.op = Operator::NotContains;
  else if (op == "equals")
    c.op = Operator::Equals;
  else if (op == "starts_with")
    c.op = Operator::StartsWith;
  else if (op == "ends_with")
    c.op = Operator::EndsWith;
  else
    return fail("`" + std::string(op) +
                "` is not an operator; use regex_match, contains, not_contains, equals, starts_with or ends_with");
  if (c.op == Operator::RegexMatch) {
    RE2::Options options;
    // Only regexes ignore case; contains, equals and the other plain operators compare bytes
    // exactly.
    options.set_case_sensitive(false);
    // RE2 would otherwise log a bad pattern itself; the error goes into the rule's message
    // instead.
    options.set_log_errors(false);
    options.set_max_mem(8 * kPatternProgramMax);
    // Held by shared pointer, so copies of a condition can use one compiled regex.
    auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    std::string why;
    if (!re->ok())
      why = text::first_nonempty_line(re->error());
    else if (re->ProgramSize() > kPatternProgramMax)
      why = "the compiled pattern is larger than " + std::to_string(kPatternProgramMax) + " bytes";
    if (!why.empty()) return fail("the pattern `" + std::string(pattern) + "` does not compile: " + why);
    c.regex = std::move(re);
  }
  return c;
}

// A regex may match anywhere in the text, so a pattern needs `^` and `$` to cover all of it. On an
// empty text not_contains holds, since the pattern is never empty.
bool condition_holds(const RuleCondition& c, std::string_view v) {
  switch (c.op) {
    case Operator::RegexMatch: return c.regex && RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), *c.regex);
    case Operator::Contains: return v.find(c.pattern) != std::string_view::npos;
    case Operator::NotContains: return v.find(c.pattern) == std::string_view::npos;
    case Operator::Equals: return v == c.pattern;
    case Operator::StartsWith: return v.starts_with(c.pattern);
    case Operator::EndsWith: return v.ends_with(c.pattern);
  }
  return false;
}

namespace {

// Steps 2 to 7 of the parse: the first error, or none.
std::optional<std::string> rules_read(ProjectRule& r, std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  if (text.starts_with("---\n"))
    start = 4;
  else if (text.starts_with("---\r\n"))
    start = 5;
  else
    return std::string("the file does not start with a `---` block");
  // The block ends at the first later line that begins with `---`. The newline before it belongs
  // to the marker, so the last line of the block has none.
  const auto close = text.find("\n---", start);
  if (close == std::string_view::npos) return std::string("the `---` block is not closed");
  std::string_view front = text.substr(start, close - start);

  std::map<std::string, std::string> keys;
  std::vector<std::map<std::string, std::string>> conditions;
  bool in_list = false;
  while (true) {
    const auto nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    // Drops the carriage return, so files with Windows line ends read the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = rules_trim(line);
    // Blank lines and comments are skipped without ending a list of conditions.
    if (!trimmed.empty() && trimmed[0] != '#') {
      // Inside `conditions`, a line belongs to the list if it is indented or starts with `- `;
      // anything else ends the list and is read as a top-level key. The raw line is tested because
      // trimming would lose the indent.
      const bool list_line = in_list && (line[0] == ' ' || line[0] == '\t' || line.starts_with("- "));
      if (list_line) {
        std::string_view entry = trimmed;
        const bool starts = entry.starts_with("- ");
        // The dash opens a new condition, and the indented lines after it fill in the same one. `-
        // field: old_text`, `operator: contains` and `pattern: KEEP` thus make one condition with
        // three keys.
        if (starts) {
          conditions.emplace_back();
          entry = text::trim(entry.substr(2));
        }
        auto kv = rules_key_line(entry);
        if (!kv) return "cannot read the condition line `" + trimmed + "`";
        if (!rules_one_of(kv->key, kConditionKeys))
          return "`" + kv->key + "` is not a condition key; use field, operator and pattern";
        // Catches an indented key that comes before any dash, when there is no condition to put it
        // in.
        if (conditions.empty()) return std::string("a condition must start with `- field:`");
        // A key given twice in one condition keeps its last value; the same goes for top-level
        // keys.
        conditions.back()[kv->key] = unquote(kv->value);
      } else {
        in_list = false;
        auto kv = rules_key_line(line);
        if (!kv) return "cannot read the line `" + trimmed + "`";
        if (!rules_one_of(kv->key, kKeys))
          return "`" + kv->key + "` is not a key; the keys are name, event, action, pattern, conditions and enabled";
        if (kv->key == "conditions")
          in_list = true;
        else
          keys[kv->key] = unquote(kv->value);
      }
    }
    if (nl == std::string_view::npos) break;
    front.remove_prefix(nl + 1);
  }

  // An empty name leaves the one taken from the file name.
  if (auto it = keys.find("name"); it != keys.end() && !it->second.empty()) r.name = it->second;
  if (auto it = keys.find("event"); it != keys.end()) {
    const std::string& w = it->second;
    if (w == "bash")
      r.event = RuleEvent::Bash;
    else if (w == "file")
      r.event = RuleEvent::File;
    else if (w == "prompt")
      r.event = RuleEvent::Prompt;
    else if (w == "stop")
      r.event = RuleEvent::Stop;
    else if (w == "all")
      r.event = RuleEvent::All;
    else
      return "`" + w + "` is not an event; use bash, file, prompt, stop or all";
  }
  if (auto it = keys.find("action"); it != keys.end()) {
    if (it->second == "warn")
      r.action = RuleAction::Warn;
    else if (it->second == "block")
      r.action = RuleAction::Block;
    else
      return "`" + it->second + "` is not an action; use warn or block";
  }
  // Only these three words, in small letters, switch a rule off; any other value leaves it on.
  if (auto it = keys.find("enabled"); it != keys.end())
    r.enabled = !(it->second == "no" || it->second == "off" || it->second == "false");
  // Adds to the display list and the compiled list together, so that they keep the same length and
  // order. It returns the error text, or nothing on success.
  auto add = [&](const std::optional<std::string>& field, const std::string& op, const std::string& pattern)
      -> std::optional<std::string> {
    auto c = compile_condition(field, op, pattern);
    if (!c) return c.error().message;
    r.conditions_view.push_back(ConditionView{field.value_or("(main)"), field ? op : std::string("regex_match"), pattern});
    r.conditions.push_back(std::move(*c));
    return std::nullopt;
  };
  // The shorthand pattern, if there is one, becomes the first condition, ahead of the listed ones.
  // An empty one is passed over and doesn't count as a condition.
  if (auto it = keys.find("pattern"); it != keys.end() && !it->second.empty())
    if (auto bad = add(std::nullopt, "regex_match", it->second)) return bad;
  for (auto& c : conditions) {
    auto field = c.find("field");
    if (field == c.end()) return std::string("a condition has no `field`");
    auto op = c.find("operator");
    auto pattern = c.find("pattern");
    // A missing operator means regex_match. A missing pattern is passed on as empty, which
    // compile_condition turns down.
    if (auto bad = add(field->second, op == c.end() ? std::string("regex_match") : op->second,
                       pattern == c.end() ? std::string() : pattern->second))
      return bad;
  }
  if (r.conditions.empty()) return std::string("the rule has no `pattern` and no `conditions`, so it would match everything");
  // Skips the four bytes of the newline and `---`, then the line ends, so that the message starts
  // at its first text.
  std::string_view after = text.substr(close + 4);
  while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) after.remove_prefix(1);
  r.message = rules_trim(after);
  if (r.message.empty())
    return std::string("the rule has no message below the `---` block: say what is wrong and what to do instead");
  return std::nullopt;
}

}  // namespace

// Always returns a rule, even for a file that can't be used, so callers must look at `error`
// before relying on the conditions or message.
ProjectRule parse_rule(std::string_view file, std::string_view bytes) {
  ProjectRule r;
  r.file = std::string(file);
  r.name = file.ends_with(".md") ? std::string(file.substr(0, file.size() - 3)) : std::string(file);
  // Taken over the raw bytes, byte order mark and line ends included, so any change to the file
  // gives another hash and the recorded trust no longer fits.
  r.hash = store::digest::sha256_hex(bytes);
  r.error = rules_read(r, bytes);
  // Scans the whole file, message included, and replaces any earlier parse error, so this mistake
  // is the one reported when there are two.
  if (auto code = rules_invisible(bytes))
    r.error = "the file holds an invisible character (U+" + *code + "), which could hide text from you: remove it";
  return r;
}

}  // namespace rez::project_rules
