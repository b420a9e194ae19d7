#pragma once
// One pass of a running job's watch: from its last watch state, what was
// seen of its seat this pass and the governor's timings, the next state
// and the actions to carry out, in order. Pure: no clock, no input or
// output; it cannot fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/orch_jobs/jobs.hpp"

namespace rez::orch_exec::fsm {

using State = orch_jobs::FsmState;

enum class Hold : std::uint8_t { Ask, Other, None };
enum class Screen : std::uint8_t { Unknown, Prompt, Working, Dialog, Ended };

struct Input {
  std::optional<std::string> loop_key;
  std::string loop_detail;
  std::int64_t now = 0;
  std::int64_t output_at = 0;
  std::int64_t report_at = 0;
  bool idle = false;
  bool started = false;
  bool reported = false;
  Hold hold = Hold::None;
  Screen screen = Screen::Unknown;
};

struct Limits {
  std::int64_t heartbeat_ms = 30000;
  std::int64_t ask_after_ms = 120000;
  std::int64_t stall_after_ms = 600000;
  std::int64_t silent_ms = 1200000;
  std::uint32_t max_nudges = 2;
};

struct Action {
  enum class Kind : std::uint8_t { Heartbeat, Block, Unblock, Nudge, SendFirstPrompt, Mail, Complete };
  Kind kind;
  std::string reason;   // Block: "dialog", "looping" or "stalled"; Complete: the outcome
  std::string message;  // Block: the text sent; Mail: the detail; Complete: the summary
  bool operator==(const Action&) const = default;
};

struct Step {
  State state;
  std::vector<Action> actions;
};

Step step(const State& s, const Input& in, const Limits& l);

// "N minutes" from 2 minutes on (rounded half away from zero), else "a minute".
std::string minutes_text(std::int64_t ms);

std::string_view kind_name(Action::Kind k);

}  // namespace rez::orch_exec::fsm
