#pragma once
// The loop monitor: every observation updates its turn's counters under
// the guard's one lock; good turns teach their repository's envelope; the
// judge is asked when a turn looks stuck, and a stuck verdict becomes a
// notice to the person (propose) or one suggestion to the agent (auto).
// It never stops a turn.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "orchestration/loopguard/observe.hpp"
#include "orchestration/loopguard/records.hpp"
#include "base/result/result.hpp"

namespace rez::loopguard {

struct Notice {
  std::string text;
  std::string kind;  // repeated-failure, failing-checks, edit-churn, past-envelope
};

// One model answer for the judge.
struct JudgeAnswer {
  std::string text, model;
  double usd = 0;
};
struct JudgeAsk {
  std::string label, system, prompt;
  std::string session;
  std::optional<std::string> orchestration, node;
};

// What the monitor's jobs reach outside the guard.
struct Services {
  // Runs a job detached on the blocking pool.
  std::function<void(std::function<void()>)> spawn;
  // Runs the turn book's housekeeping detached (the file the last write
  // swapped out removed, the next write's staging file made); with none,
  // each write stages and removes its own file.
  std::function<void(std::function<void()>)> tidy;
  // Asks the judge model once; the side-call runner's sentence otherwise.
  std::function<Result<JudgeAnswer>(const JudgeAsk&)> ask;
  // Posts a notice to the Inbox of the project owning the turn's folder:
  // (project/question, reused) or the sentence.
  std::function<Result<std::pair<std::string, bool>>(const TurnState&, const std::string&)> post;
};

// The text to hand to the agent (tool observations only).
std::optional<std::string> observe(const HookObservation& o, const TurnContext& cx, const Services& services);
// The same, taking the observation over: its texts move into the turn
// instead of being copied (the hook route's form).
std::optional<std::string> observe(HookObservation&& o, const TurnContext& cx, const Services& services);

// Drops the stale turns, then the least recently changed past the 64 kept;
// the turn `keep` names (the one an event just opened) is never dropped,
// though its stamp may tie with the others' or, read before the event
// waited for the lock, come before theirs. The sessions dropped join
// `dropped` (the saved texts' marks).
void prune_turns(std::map<std::string, TurnState>& turns, std::uint64_t now_ms, const std::string* keep = nullptr,
                 std::set<std::string, std::less<>>* dropped = nullptr);
std::optional<Notice> notice_for(const TurnState& t, std::optional<std::uint32_t> envelope);

// At the service's stop: the turn book's staging file made ahead of the
// next write is removed, and later writes do without one.
void stop_saving_ahead();

// The judge job and the notice job, run detached by observe.
void judge_job(TurnState copy, Notice notice, double threshold, const Services& services);
void notice_job(TurnState copy, std::string text, const Services& services);

// The judge's answer read into a verdict, or one of three sentences.
Result<Verdict> parse_verdict(std::string_view answer, std::string_view model);
bool is_safe_text(std::string_view text);
std::string log_safe(std::string_view text);

}  // namespace rez::loopguard
