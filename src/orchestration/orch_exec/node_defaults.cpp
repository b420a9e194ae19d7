/*
 * Gives the starting defaults of a node and writes them as JSON, leaving out whatever is not set.
 */
#include "orchestration/orch_exec/node_defaults.hpp"

namespace rez::orch_exec {

json::Value NodeDefaults::to_json() const {
  json::Object o;
  o.push_back("agent", agent);
  if (tier) o.push_back("tier", *tier);
  if (model) o.push_back("model", *model);
  if (effort) o.push_back("effort", *effort);
  return json::Value(std::move(o));
}

// Only the agent is used; the other arguments have no effect, so to_json yields just the "agent"
// key.
NodeDefaults node_defaults(const config::Workspace&, std::string_view agent, std::optional<std::string_view>,
                           std::optional<std::string_view>, std::optional<std::string_view>) {
  return NodeDefaults{std::string(agent), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace rez::orch_exec
