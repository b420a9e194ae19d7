#pragma once
// Whether the agent in a terminal is idle, working, blocked, done or
// unknown, and how that is known: its hook record (most trusted), what its
// program wrote to the terminal (progress, command marks, notifications),
// then its kind's screen rules on the bottom of the screen (least trusted).
// A working verdict silent for 30 s is not trusted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::agent_state {

enum class SeatState : std::uint8_t { Idle = 0, Working = 1, Blocked = 2, Done = 3, Unknown = 4 };
// Also the rank of a verdict: lower wins.
enum class Source : std::uint8_t { Hook = 0, Terminal = 1, Screen = 2, Silence = 3, None = 4 };

std::string_view state_word(SeatState s);
const json::Words<SeatState>& json_words(SeatState);

inline constexpr std::int64_t kSilenceMs = 30000;
inline constexpr std::int64_t kNotificationMaxAgeMs = 600000;

// One candidate verdict.
struct Signal {
  std::optional<std::string> text;
  std::int64_t at = 0;  // Unix ms
  SeatState state = SeatState::Unknown;
  Source source = Source::None;
  bool operator==(const Signal&) const = default;
};

struct AgentStateReading {
  std::optional<std::string> prompt;       // the chosen signal's text when blocked
  std::optional<std::string> hook_detail;  // the hook's detail when the hook decided
  std::int64_t age_ms = 0;
  bool blocked = false;
  SeatState state = SeatState::Unknown;
  Source source = Source::None;
  std::uint8_t confidence = 0;  // 4 minus the source
  bool operator==(const AgentStateReading&) const = default;
};
// {"state" (its word), "source", "confidence", "blocked", "prompt", "hookDetail", "ageMs"}.
json::Value reading_json(const AgentStateReading& r);

// The hook record of an agent session: the kind of its last hook event,
// that event's text and time, whether the session ended, a detail text.
struct HookRecord {
  std::uint8_t kind = 0;
  std::optional<std::string> text;
  std::int64_t at = 0;
  bool ended = false;
  std::optional<std::string> detail;
  static const json::Record<HookRecord>& json_record();
};
Signal hook_signal(const HookRecord& h);
// What the agent's hooks last reported of its session, as the classifier
// weighs it; none without a session id or a report. The status is the
// event's kind; a dialog's name (a permission request, a question, a
// notification's type) is its text and the question or message its detail.
std::optional<HookRecord> reported_hook(const std::optional<std::string>& session_id);

// Screen rules of one agent kind.
struct Rule {
  SeatState state = SeatState::Unknown;
  std::string reason;
  std::vector<std::string> any;
  static const json::Record<Rule>& json_record();
};
struct Rules {
  std::string kind;
  std::uint64_t rows = 0;
  std::vector<Rule> rules;
  static const json::Record<Rules>& json_record();
};
// Reads a rules document and checks its kind and phrases; the sentence why not.
Result<Rules, std::string> parse_rules(std::string_view text);
// The built-in set of "claude", "codex", "pi" or "gemini".
std::optional<Rules> builtin_rules(std::string_view kind);
// REZ_AGENT_RULES_DIR when set and not empty, else
// $XDG_CONFIG_HOME (or ~/.config)/rez-platform/agent-screen-rules.
std::filesystem::path rules_dir();
// The kind's rules: a usable <kind>.json in rules_dir() (kept 5 s), else the
// built-in set; an unusable file is reported under "agent-state".
std::optional<Rules> rules_for_kind(std::string_view kind);
// Tests: forget what was kept.
void forget_rules_cache();
// The first rule (in order) one of whose phrases occurs in the last `rows`
// rows, joined with line feeds and lowered.
std::optional<Signal> match_rules(const Rules& rules, const std::vector<std::string>& rows, std::int64_t now_ms);

// What a terminal's screen tells: the scanner's last notification, command
// mark and progress, and the screen rows without trailing blank rows.
struct ScreenRecord {
  std::optional<std::string> notification;
  std::int64_t notification_at = 0;
  std::optional<std::int32_t> mark_kind;  // 4: a command's output starts (OSC 133 C)
  std::int64_t mark_at = 0;
  std::optional<std::uint8_t> progress_state;
  std::int64_t progress_at = 0;
  std::vector<std::string> rows;
};
std::optional<ScreenRecord> grid_rule_screen(std::string_view id);
std::optional<Signal> terminal_signal(const ScreenRecord& screen, std::int64_t now_ms);
AgentStateReading signal_choice(const std::optional<Signal>& hook, const std::optional<std::string>& hook_detail,
                                const std::optional<Signal>& terminal, const std::optional<Signal>& screen,
                                std::int64_t now_ms, std::int64_t last_output, std::int64_t started_at);

// Reads one live terminal of the registry; none when there is no such terminal.
std::optional<AgentStateReading> classify(std::string_view id, const std::optional<std::string>& kind,
                                          const std::optional<HookRecord>& hook);

}  // namespace rez::agent_state
