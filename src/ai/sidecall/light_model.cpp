#include "ai/sidecall/light_model.hpp"

#include <algorithm>

#include "ai/tiers/tiers.hpp"
#include "project/config/store.hpp"

namespace rez::sidecall {

std::vector<std::string> add_light_model(config::WorkspaceStore& store, std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--model") != args.end()) return args;
  std::optional<json::Value> stored;
  if (auto ws = config::load_workspace(store)) stored = ws->ai.tiers;
  const auto table = tiers::tiers_in_force(stored);
  const auto light = table.find("light");
  if (light == table.end()) return args;
  const std::string id = tiers::claude_id(light->second.model);
  if (tiers::is_claude_model(id) && tiers::model_name(id)) {
    args.emplace_back("--model");
    args.push_back(id);
  }
  return args;
}

}  // namespace rez::sidecall
