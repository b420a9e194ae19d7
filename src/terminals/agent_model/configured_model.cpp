/*
 * Finds one agent's model by handing the workspace document's agent settings to
 * agent_launch::model_for.
 */
#include "terminals/agent_model/configured_model.hpp"

#include "project/config/store.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace rez::agent_cli {

std::optional<std::string> configured_model(const std::filesystem::path& projects_root, std::string_view agent_id) {
  auto w = config::load_workspace(config::store_for(projects_root));
  if (!w) return std::nullopt;
  // a, and the addresses taken from it below, point into w.
  const auto& a = w->terminal.agents;
  return agent_launch::model_for({.permission = a.permission, .per_agent = &a.per_agent, .models = &a.models}, agent_id);
}

}  // namespace rez::agent_cli
