#pragma once
// What an orchestration node starts with when it names no model or effort:
// its agent program and, once the executor's tier rules are here, the tier,
// model and effort they settle for it. Least form: the agent alone.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::config {
struct Workspace;
}

namespace rez::orch_exec {

struct NodeDefaults {
  std::string agent;
  std::optional<std::string> tier, model, effort;
  // {"agent", then whichever of "tier", "model", "effort" are set}.
  json::Value to_json() const;
};

// The tier, loadout and role are trimmed and an empty one ignored; none of
// them settles anything yet.
NodeDefaults node_defaults(const config::Workspace& w, std::string_view agent, std::optional<std::string_view> tier,
                           std::optional<std::string_view> loadout, std::optional<std::string_view> role);

}  // namespace rez::orch_exec
