#pragma once
// The small texts the actions share: a summary line, the plain id rule of
// workflows and n8n, the notice times of runs that outlive their action.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::automations {

// One line: known vault values redacted, each run of white space one
// space, trimmed, cut at `limit` bytes on a character boundary with "..."
// appended.
std::string summary_line(std::string_view text, std::size_t limit);

// How an action describes the step it started: its kind, a name and a
// one-line summary. A loop's: kind "loop", the loop's name and the detail's
// summary line of 80 bytes.
struct StepRecord {
  std::string kind, name, summary;
  bool operator==(const StepRecord&) const = default;
};
StepRecord loop_step_record(std::string_view name, std::string_view detail);

// 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool is_plain_id(std::string_view id);

// The process-wide notice times: when a run's outside work was set going,
// in Unix milliseconds, under a key its action makes ("agent:<seat>",
// "zuzaro:<agent>/<run>", "n8n:<workflow>/<execution>"). Holds at most
// 5,000 keys; when it is full it is emptied before the next one is kept.
void notice_set(std::string key, std::int64_t at_ms);
std::optional<std::int64_t> notice_since(std::string_view key);
void notice_clear(std::string_view key);

}  // namespace rez::automations

namespace rez::json {
class Value;
}

namespace rez::automations {

// `{{name}}` in the text replaced by the run's parameter of that name (a
// text as it is, any other value as compact JSON; spaces inside the braces
// ignored); `{{payload}}` by the trigger's payload as compact JSON. A name
// the run does not have is refused: "{{<name>}} names no parameter of this
// run".
std::optional<std::string> render(std::string_view text, const json::Value& params, const json::Value* payload,
                                  std::string* error);

}  // namespace rez::automations
