#pragma once
// A project's own rules: Markdown files in the repository's .rez/rules
// folder, each telling the system to warn an agent or refuse its call on a
// shell command, a file edit, a prompt or a stop. A rule file is a `---`
// block of `key: value` lines (name, event, action, pattern, conditions,
// enabled) and the message below it. Parsing never fails as a whole: a file
// that breaks the format gives a rule carrying its first error, which never
// runs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace re2 {
class RE2;
}

namespace rez::project_rules {

enum class RuleEvent { Bash, File, Prompt, Stop, All };
enum class RuleAction { Warn, Block };
enum class Operator { RegexMatch, Contains, NotContains, Equals, StartsWith, EndsWith };

std::string_view event_word(RuleEvent e);
std::string_view action_word(RuleAction a);
std::string_view operator_word(Operator o);

// One condition; without a field it reads the event's main field.
struct RuleCondition {
  std::optional<std::string> field;
  Operator op = Operator::RegexMatch;
  std::string pattern;
  std::shared_ptr<const re2::RE2> regex;  // regex_match: compiled once, case ignored
};

// A condition as the rules view shows it.
struct ConditionView {
  std::string field, op, pattern;
};

struct ProjectRule {
  std::string file;
  std::string name;
  std::vector<RuleCondition> conditions;
  std::vector<ConditionView> conditions_view;
  std::string message;
  std::string hash;  // SHA-256 of the file's bytes as read, 64 lower-case hex digits
  std::optional<std::string> error;
  RuleAction action = RuleAction::Warn;
  bool enabled = true;
  bool tracked = false;
  bool over_limit = false;
  RuleEvent event = RuleEvent::All;
};

// The most a compiled pattern may take.
inline constexpr std::int64_t kPatternProgramMax = 262'144;

ProjectRule parse_rule(std::string_view file, std::string_view bytes);
// A condition from its field (none: the main field), operator word
// ("regex" is regex_match) and pattern; else the person's sentence.
Result<RuleCondition> compile_condition(const std::optional<std::string>& field, std::string_view op,
                                                     std::string_view pattern);
// Whether the value meets the condition: regex_match anywhere ignoring
// case; the others compare bytes exactly.
bool condition_holds(const RuleCondition& c, std::string_view value);
// A front-matter value: trimmed; a quoted value runs to its closing quote
// (the rest dropped), an unquoted one ends before " #"; then outer quotes
// are removed.
std::string unquote(std::string_view value);
std::string strip_quotes(std::string_view text);

}  // namespace rez::project_rules
