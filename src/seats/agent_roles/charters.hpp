#pragma once
// The built-in roles' charters, compiled in from data/agent-roles.
#include <span>
#include <string_view>

namespace rez::agent_roles {
struct Charter {
  std::string_view id;
  std::string_view text;
};
std::span<const Charter> charters();
}  // namespace rez::agent_roles
