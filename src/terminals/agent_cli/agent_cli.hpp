#pragma once
// The built-in agent command-line programs and the terminal profiles that
// start them, each with the permission level it launches with. Least form:
// the table the workspace document's upgrade and guards need; the terminal
// subsystem completes the catalogue (commands, kinds, detection).
#include <optional>
#include <string_view>
#include <vector>

namespace rez::agent_cli {

// Permission levels, lowest first.
enum class Permission { Ask, Auto, Skip };
std::optional<Permission> permission_of(std::string_view word);  // "ask", "auto", "skip"

struct Profile {
  std::string_view name;
  Permission permission;
};

struct Descriptor {
  std::string_view id;
  std::vector<Profile> profiles;
};

// claude, codex, agy, gemini, opencode, pi, in this order.
const std::vector<Descriptor>& descriptors();
const Descriptor* descriptor_by_id(std::string_view id);

struct Found {
  const Descriptor* agent;
  const Profile* profile;
};
// The agent and profile entry when the name is one of an agent's profiles.
std::optional<Found> find_profile(std::string_view name);

// The agent's profile of the same agent at the highest level not above
// `allowed` (the profile itself when it is within it).
std::string_view clamp_profile(std::string_view name, Permission allowed);

}  // namespace rez::agent_cli
