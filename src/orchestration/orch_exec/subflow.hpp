#pragma once
// A loop template run as an orchestration's nodes: one agent node per seat
// stage, one check node per check, one gate node per human stage, chained
// in order; platform stages are left out with a warning. And the notice
// that tells an orchestration's agents how the checks and the judge settled
// one edge.
#include <string>
#include <string_view>
#include <vector>

#include "planning/loop_templates/loop_templates.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::orch_exec {

struct SubflowWork {
  json::Array nodes;
  json::Array edges;  // always empty: `after` carries the order
  std::vector<std::string> warnings;
};

// "loop template {id} has no stage a subflow can run (seat, check or human)"
// when no node is made.
Result<SubflowWork> subflow_nodes(const loop_templates::Template& t, const json::Value& node);

// "Verdict on {name} edge {from} → {to} (round {n}): {verdict}..." — never fails.
std::string verdict_notice(std::string_view name, const json::Value& event);

}  // namespace rez::orch_exec
