#pragma once
// Log lines grouped by kind (their fingerprint) in a sliding window; a
// kind that reaches its threshold fires once and stays quiet until it has
// been silent for the cooldown. And the compiled rule of a log trigger.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automations/log_trigger/lines.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace re2 {
class RE2;
}

namespace rez::log_trigger {

struct LogLine {
  std::optional<std::int64_t> at;
  std::string text;
  std::optional<LogLevel> level;
};

// The trigger's rule: minimum level (none: every level), the expression,
// the threshold's count and window, the cooldown.
struct Rule {
  std::shared_ptr<const re2::RE2> match;
  std::optional<LogLevel> min_level;
  std::int64_t window_ms = 0;
  std::int64_t cooldown_ms = 3'600'000;
  std::uint32_t count = 1;
};
// The expression of a `match` (RE2, at most 262,144 bytes of program), or
// the library's last error line ("invalid" without one).
Result<std::shared_ptr<const re2::RE2>> compile_match(const std::string& pattern);
// A trigger's rule; "trigger.match is not a regular expression: …",
// "trigger.level is error, warn, info or debug, not '…'".
Result<Rule> compile(const json::Value& trigger);

struct Group {
  std::string pattern;
  std::deque<std::int64_t> times;
  std::vector<std::string> samples;
  std::int64_t first_seen = 0, last_seen = 0;
  std::uint64_t count = 0;
  bool fired = false, fired_in_batch = false, samples_truncated = false;
  LogLevel level = LogLevel::Info;
};
using Groups = std::map<std::string, Group, std::less<>>;

struct FiredGroup {
  std::string fingerprint, pattern;
  std::vector<std::string> samples;
  std::int64_t first_seen = 0, last_seen = 0;
  std::uint64_t count = 0;
  bool truncated = false;
  LogLevel level = LogLevel::Info;
};

bool accepts(const Rule& rule, const LogLine& line);
// The groups that fired in this batch, oldest first (then by fingerprint).
std::vector<FiredGroup> ingest(Groups& groups, const Rule& rule, const std::vector<LogLine>& batch, std::int64_t now);

}  // namespace rez::log_trigger
