#pragma once
// The history routes: the local history graph of the agent daemon and the
// hosted builder's answers, merged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/api/adapter.hpp"

namespace rez::history {

void router(api::Routes& routes);

// An agent grant's agent and projects ("*" for every one), found by the
// grant's id: the history routes narrow an agent's questions to them. The
// composition installs the grant list's reader; without one, or when the id
// names no grant, an agent's request sees no project.
struct GrantScope {
  std::string agent;
  std::vector<std::string> projects;
};
using GrantScopeReader = std::function<std::optional<GrantScope>(std::string_view grant_id)>;
void set_grant_scope_reader(GrantScopeReader reader);

}  // namespace rez::history
