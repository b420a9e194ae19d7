// Which skills and MCP servers a seat gets: the project's lists and what
// its spaces add; a role and a loadout only narrow them.
#include <algorithm>

#include "seats/materialize/parts.hpp"
#include "governance/toolsets/toolsets.hpp"
#include "v2/project_records/ids.hpp"
#include "project/skills/skills.hpp"

namespace rez::materialize {

namespace {

// Linear scan that keeps the caller's order; the lists stay unsorted until the end of `select`, so
// a binary search would not work here.
bool holds(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Additions extend the project's own lists and are also listed in `out.added`, so a caller can
// tell them from what the project enabled itself. A name already present is passed over silently
// and does not count as added.
EnabledSets enabled_sets(const fs::path& root, std::string_view project_id, const std::vector<std::string>& skills,
                         const std::vector<std::string>& mcp, const FromSpace& additions,
                         std::vector<std::string>& warnings) {
  EnabledSets out{skills, mcp, {}};
  // Without additions the project's lists go back as they are, before the server definitions are
  // loaded from disk.
  if (additions.skills.empty() && additions.mcp.empty()) return out;
  const auto project = project::project_dir(root, project_id);
  const auto installed = server_ids(load_mcp_servers(root));
  for (const auto& name : additions.skills) {
    // Tests the growing list, not the `skills` argument, so a name that is added twice goes in
    // once.
    if (holds(out.skills, name)) continue;
    const bool in_bank = skills::has_skill_file(skills::shared_bank(root), name);
    // The project's own bank is asked only when the project has a folder; without one the shared
    // bank alone decides.
    const bool in_project = project && skills::has_skill_file(skills::Bank{*project, false}, name);
    if (in_bank || in_project) {
      out.skills.push_back(name);
      out.added.skills.push_back(name);
    } else {
      warnings.push_back("the workspace adds skill '" + name + "', which is not installed here — skipped");
    }
  }
  for (const auto& name : additions.mcp) {
    if (holds(out.mcp, name)) continue;
    if (holds(installed, name)) {
      out.mcp.push_back(name);
      out.added.mcp.push_back(name);
    } else {
      warnings.push_back("the workspace adds MCP server '" + name + "', which is not installed here — skipped");
    }
  }
  return out;
}

// Splits a request into what `names` holds and what it lacks, in the order of the request. No
// request keeps every name, while an empty request keeps none. With names {a, b} and a request {b,
// c}, the result is {b} and {c}.
std::pair<std::vector<std::string>, std::vector<std::string>> narrow(
    const std::vector<std::string>& names, const std::optional<std::vector<std::string>>& requested) {
  if (!requested) return {names, {}};
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& r : *requested) (holds(names, r) ? out.first : out.second).push_back(r);
  return out;
}

Selection select(const EnabledSets& sets, const std::optional<Role>& role,
                 const std::optional<LoadoutSelection>& loadout, bool seat_markdown,
                 const std::vector<ServerDef>& servers, std::vector<std::string>& warnings) {
  (void)servers;  // the Storybook server joins the project's names once the managed service exists
  Selection out;
  auto [skills, dropped_skills] = narrow(sets.skills, role ? role->skills : std::nullopt);
  for (const auto& d : dropped_skills)
    warnings.push_back("the role asks for skill '" + d + "', which this project has not enabled — dropped");
  // Whatever the project or role said about this skill is erased first, so `seat_markdown` alone
  // decides and the list holds it at most once.
  std::erase(skills, std::string("rez-mdx"));
  if (!seat_markdown) skills.push_back("rez-mdx");

  auto [seat_mcp, dropped_mcp] = narrow(sets.mcp, role ? role->mcp : std::nullopt);
  for (const auto& d : dropped_mcp)
    warnings.push_back("the role asks for MCP server '" + d + "', which this project has not enabled — dropped");
  if (loadout && loadout->mcp) {
    // Narrows what the role left, not `sets.mcp`, so a loadout cannot bring back a server the role
    // excluded.
    auto [kept, dropped] = narrow(seat_mcp, loadout->mcp);
    for (const auto& d : dropped)
      warnings.push_back("the loadout asks for MCP server '" + d +
                         "', which this project (or the role) has not enabled — dropped");
    seat_mcp = std::move(kept);
  }
  // Taken from the full enabled set, so neither role nor loadout shrinks it; only `seat_mcp` is
  // narrowed.
  out.project_mcp = sorted(sets.mcp);

  const std::optional<std::vector<std::string>> role_tools = role ? role->tools : std::nullopt;
  const std::optional<std::vector<std::string>> loadout_tools = loadout ? loadout->rez_toolsets : std::nullopt;
  if (role_tools && loadout_tools) {
    // When both name toolsets, only the common ones stay. {a, b} with {b, c} gives {b}; disjoint
    // lists give an empty list, which is still set and so differs from no restriction.
    std::vector<std::string> both;
    for (const auto& t : *role_tools)
      if (holds(*loadout_tools, t)) both.push_back(t);
    out.toolsets = std::move(both);
  } else if (role_tools) {
    out.toolsets = role_tools;
  } else if (loadout_tools) {
    out.toolsets = loadout_tools;
  }
  // Unset toolsets stay unset. Once a restriction exists, "core" is appended after the sort, so
  // even an empty intersection leaves the seat with it.
  if (out.toolsets) {
    out.toolsets = toolsets::sorted_unique(std::move(*out.toolsets));
    out.toolsets->push_back("core");
  }
  out.seat_mcp = sorted(std::move(seat_mcp));
  out.skills = sorted(std::move(skills));
  out.lean = loadout && loadout->lean;
  if (out.lean) {
    // Must be read before the clear: a lean seat loses all its skills except this one, and keeps
    // that only if it was selected above.
    const bool mdx = holds(out.skills, "rez-mdx");
    out.skills.clear();
    if (mdx) out.skills.push_back("rez-mdx");
  }
  return out;
}

}  // namespace rez::materialize
