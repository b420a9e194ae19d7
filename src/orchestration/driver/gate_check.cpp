// A human stage's look at its Inbox question: a person's answer decides the
// gate, anyone else's answer or a dismissal is written on the stage as the
// reason it still waits, and a day's wait is brought up once.
#include <array>

#include "base/clock/clock.hpp"
#include "base/time/time.hpp"
#include "orchestration/driver/driver.hpp"
#include "orchestration/task_loop/machine.hpp"
#include "planning/questions/store.hpp"
#include "project/changelog/changelog.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"

namespace rez::driver {

using task_loop::LoopAnswer;
using task_loop::Where;

namespace {

// Turns the state of a gate's Inbox question into one of three results: the decided loop, nothing
// while the gate still waits, or an error. The question is opened or found first, then a
// dismissal, an answer and a long wait are handled in that order. Refused answers go through
// gate_blocked, which leaves the loop where it is with a reason on the stage.
constexpr std::int64_t kRemindAfterSecs = 86400;
constexpr std::array<std::string_view, 3> kGateOptions = {"approve", "reject", "skip"};

// Returns nothing even when the reason was stored, because the loop has not moved; an error means
// that storing it failed.
Result<std::optional<LoopAnswer>> gate_blocked(const Where& w, const std::string& key, const std::string& stage,
                                               const std::string& reason) {
  auto changed = task_loop::set_blocked(w, key, stage, reason);
  if (!changed) return std::unexpected(changed.error());
  return std::optional<LoopAnswer>();
}

}  // namespace

// The person's order counts, not that of kGateOptions: skip before approve gives skip, and later
// before reject gives reject.
std::optional<std::string> first_gate_option(const std::vector<std::string>& chosen) {
  for (const auto& id : chosen)
    for (const auto option : kGateOptions)
      if (id == option) return id;
  return std::nullopt;
}

Result<std::optional<LoopAnswer>> gate_check(const fs::path& root, const std::string& project, const std::string& key,
                                             const task_loop::Loop& loop, const std::string& stage) {
  const Where w{root, project};
  auto asked = task_loop::open_gate(w, key);
  if (!asked) return std::unexpected(asked.error());
  if (!*asked) return std::optional<LoopAnswer>();
  auto q = questions::query(root, project, **asked);
  if (!q) return fail(q.error().message);
  if (q->status == "dismissed")
    return gate_blocked(w, key, stage,
                        "the question was dismissed in the Inbox: answer it from the loop panel, or reopen it");
  if (q->status == "answered") {
    // Checked before who answered, so an option found here also proves that the answer read below
    // exists.
    const std::optional<std::string> option =
        q->answer ? first_gate_option(q->answer->option_ids) : std::optional<std::string>();
    if (!option)
      return gate_blocked(w, key, stage,
                          "the question was answered without choosing Approve, Reject or Skip: choose one in the "
                          "Inbox, or press one in the loop panel");
    if (q->answer->answered_by == "human") {
      auto decided = task_loop::answer_gate(w, key, stage, *option, "a person", q->answer->text);
      if (!decided) return std::unexpected(decided.error());
      return std::optional<LoopAnswer>(std::move(*decided));
    }
    const std::string who = q->answer->answered_by.empty() ? "no one we know" : q->answer->answered_by;
    return gate_blocked(w, key, stage,
                        "the question was answered by " + who +
                            ", not by a person in the window: answer it from the Inbox or the loop panel in the window");
  }
  // Still open or deferred: one reminder once the stage has waited a day.
  const task_loop::StageRun* run = task_loop::find_stage_state(loop, stage);
  // A stage already reminded, or without a start time to count from, is left alone.
  if (!run || run->reminded_at || !run->started_at) return std::optional<LoopAnswer>();
  const auto started_ms = time::parse_rfc3339(*run->started_at);
  if (!started_ms) return std::optional<LoopAnswer>();
  // Counted in whole seconds: 86,400 since the start brings the reminder, 86,399 does not.
  if (clock::now_unix_secs() - *started_ms / 1000 < kRemindAfterSecs) return std::optional<LoopAnswer>();
  // The mark is stored before anything is announced, so a failed changelog write returns an error
  // but does not bring the reminder up again on later passes.
  auto marked = task_loop::mark_reminded(w, key, stage);
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) return std::optional<LoopAnswer>();
  if (auto logged = changelog::append(root, project, "task_loop_reminder",
                                      json::Value(json::Object{{"task", key}, {"stage", stage}}));
      !logged)
    return fail(logged.error().message);
  bus::notify_project(project, "loop", key, {"reminder"});
  logs::info_with_details("task-loops", project + "/" + key + ": " + stage + " has waited for a person for a day");
  return std::optional<LoopAnswer>();
}

}  // namespace rez::driver
