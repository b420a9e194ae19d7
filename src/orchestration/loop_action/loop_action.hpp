#pragma once
// The loop action: an automation starts a task loop of its project, on a
// named task or on a finding its trigger carried (a second sighting of a
// finding whose loop still runs follows that loop instead of starting
// another), and follows the loop (polled with its link) until it is done or
// stopped; a cancelled run stops the loop. Registered into the automations'
// action registry by the composition, which gives it the seat starter.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automations/registry.hpp"
#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "orchestration/task_loop/seat_start.hpp"
#include "orchestration/task_loop/task_loop.hpp"

namespace rez::loop_action {

// The action object of kind "loop".
struct LoopSpec {
  std::string kind;
  std::string template_id;
  std::optional<std::string> task;
  bool from_payload = false;
  static const json::Record<LoopSpec>& json_record();
};

// The check of an action object: (field, message) pairs in the order found.
std::vector<std::pair<std::string, std::string>> check(const json::Value& action);

// The finding a run's data makes: its lines, fingerprint, title, source.
Result<task_loop::FindingInput> finding_of(const json::Value& data);

// The stage lines of a loop's runs: "state · label (xN): detail", pending
// stages left out, at most `most`.
std::vector<std::string> stage_lines(const task_loop::Loop& loop, const task_loop::Template* t, std::size_t most);

// Starts the agent seat of the stage a loop waits at, to the end of its
// start; the agent's name or why not.
using SeatStarter = std::function<Result<std::string>(const std::string& project, const task_loop::NextSeat& next)>;

std::shared_ptr<automations::AutomationAction> make_action(SeatStarter starter);
void register_action(SeatStarter starter);

}  // namespace rez::loop_action
