/*
 * Keeps one static table of agents with their launch profiles and answers lookups by agent id or
 * profile name from it. Clamping finds a name's agent through find_profile and then searches only
 * that agent's profiles. The pointers handed out point into the table, which stays unchanged for
 * the life of the process.
 */
#include "terminals/agent_cli/agent_cli.hpp"

namespace rez::agent_cli {

std::optional<Permission> permission_of(std::string_view w) {
  if (w == "ask") return Permission::Ask;
  if (w == "auto") return Permission::Auto;
  if (w == "skip") return Permission::Skip;
  return std::nullopt;
}

const std::vector<Descriptor>& descriptors() {
  using P = Permission;
  static const std::vector<Descriptor> d{
      {"claude", {{"claude", P::Ask}, {"claude-interactive", P::Ask}, {"claude-auto", P::Auto}, {"claude-yolo", P::Skip}}},
      {"codex", {{"codex", P::Ask}, {"codex-auto", P::Auto}, {"codex-yolo", P::Skip}}},
      {"agy", {{"agy", P::Ask}, {"agy-yolo", P::Skip}}},
      {"gemini", {{"gemini", P::Ask}, {"gemini-auto", P::Auto}, {"gemini-yolo", P::Skip}}},
      {"opencode", {{"opencode", P::Ask}, {"opencode-yolo", P::Skip}}},
      {"pi", {{"pi", P::Ask}}},
  };
  return d;
}

const Descriptor* descriptor_by_id(std::string_view id) {
  for (const auto& d : descriptors())
    if (d.id == id) return &d;
  return nullptr;
}

std::optional<Found> find_profile(std::string_view name) {
  for (const auto& d : descriptors())
    for (const auto& p : d.profiles)
      if (p.name == name) return Found{&d, &p};
  return std::nullopt;
}

std::string_view clamp_profile(std::string_view name, Permission allowed) {
  auto f = find_profile(name);
  if (!f || f->profile->permission <= allowed) return name;
  // With Auto allowed, claude-yolo becomes claude-auto. With Ask it becomes claude, not
  // claude-interactive: the strict comparison keeps the first of equal levels, so the table's
  // order matters.
  const Profile* best = nullptr;
  for (const auto& p : f->agent->profiles)
    if (p.permission <= allowed && (!best || p.permission > best->permission)) best = &p;
  return best ? best->name : name;
}

}  // namespace rez::agent_cli
