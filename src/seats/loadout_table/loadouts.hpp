#pragma once
// Loadouts: named bundles of what a seat starts with (skills, sub-agents,
// MCP servers, the system's tool sets, plug-ins, built-in tools, memory,
// isolation, a model tier). Seven ship with the system; the person's own in
// the AI settings ("ai.loadouts") replace a built-in of the same name whole.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "seats/agent_catalogue/agent_catalogue.hpp"

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::loadouts {

// A seat's memory: none, or the project's own memory files.
enum class Memory { None, Project };
// A seat's isolation: lean (only the seat's own settings load), or none.
enum class Isolation { Lean, None };
const json::Words<Memory>& json_words(Memory);
const json::Words<Isolation>& json_words(Isolation);

// Read with every member optional and an unknown member refused; an absent
// memory reads as none and an absent isolation as lean. Written with skills,
// agents, plugins, memory and isolation always, the rest only when present.
// A seat started without any loadout keeps the agent program's own memory
// and settings: only a loadout makes a seat lean.
struct Loadout {
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::optional<std::vector<std::string>> mcp;
  std::optional<std::vector<std::string>> rez_toolsets;  // key rezToolsets
  std::vector<std::string> plugins;
  std::optional<std::string> builtin_tools;  // key builtinTools
  Memory memory = Memory::None;
  Isolation isolation = Isolation::Lean;
  std::optional<std::string> tier;
  std::optional<std::string> updated_by;
  std::optional<std::string> reason;
  bool operator==(const Loadout&) const = default;
  static const json::Record<Loadout>& json_record();
};

using LoadoutMap = std::map<std::string, Loadout>;

inline constexpr std::size_t kMaxConfigured = 64;
// How many of the configured are the person's own ids, not overrides of a
// built-in: what the limit of 64 counts.
std::size_t own_count(const std::map<std::string, json::Value>& configured);

const LoadoutMap& builtin();
// The built-ins overlaid by the configured ones (entries that do not read
// as a loadout are left out).
LoadoutMap effective(const std::map<std::string, json::Value>& configured);
// The loadout of that name, or "no loadout '<name>'".
std::optional<Loadout> find(const std::map<std::string, json::Value>& configured, const std::string& name,
                            std::string& error);

// What a loadout may name besides the system's tool sets and the tiers:
// the skills of REZ's bank, REZ's MCP servers, REZ's roles that serve as
// sub-agents, and what the agent programs have installed on this machine.
struct KnownNames {
  std::set<std::string> skills;
  std::set<std::string> mcp;
  std::set<std::string> agents;
  std::vector<agent_catalogue::Entry> catalogue;
};

// The skills every built-in loadout lists before its own, in this order.
inline constexpr std::array<std::string_view, 5> kBaseSkills = {"rez-api", "rez-agents", "verify", "knowledge-navigator",
                                                                 "history-navigator"};
// The base skills, then the given ones as they are (a repeat stays).
std::vector<std::string> base_skills(const std::vector<std::string>& own);

// 1 to 120 characters, an ASCII letter or digit first, then ASCII letters,
// digits and - . : @ _.
bool is_item_name(std::string_view name);
// The tier names a loadout may give: the keys of the workspace's tier table
// in byte order, or heavy, light and medium without one.
std::vector<std::string> allowed_tiers(const std::optional<json::Value>& tiers);
// The fields of one loadout checked in order (the id, the name lists and
// their sizes, the MCP ids, the tool sets, the built-in tools, the tier, the
// plain texts); the first sentence that applies, naming the key path.
std::optional<std::string> check_loadout(const std::string& id, const Loadout& l,
                                         const std::vector<std::string>& tiers);
// "skills: <name>", "agents: <name>", "plugins: <name>", "mcp: <name>" for
// every name the loadout gives that the known names lack, in that order.
std::vector<std::string> missing_items(const Loadout& l, const KnownNames& known);

// The configured loadouts' check: at most 64 of the person's own (overrides
// of the built-ins not counted), then each in name order; the
// first error. With known names, the skills, agents, plug-ins and MCP
// servers of each loadout that is not the same in `unchanged` are checked
// against them (what was accepted once stays saveable after a program
// dropped one of its names).
std::optional<std::string> validate(const std::map<std::string, json::Value>& configured,
                                    const std::optional<json::Value>& tiers, const KnownNames* known = nullptr,
                                    const std::map<std::string, json::Value>* unchanged = nullptr);
// One loadout: check_loadout against the workspace's tiers; with known
// names, every name it gives must be one.
std::optional<std::string> validate_one(const std::string& name, const Loadout& l,
                                        const std::optional<json::Value>& tiers, const KnownNames* known = nullptr);

// The known names of the projects root, from the source the service set;
// none before one is set. With a project's folder, what the agent programs
// find in that folder counts too.
using KnownNamesSource =
    std::function<KnownNames(const std::filesystem::path& root, const std::optional<std::filesystem::path>& folder)>;
void set_known_names_source(KnownNamesSource source);
std::optional<KnownNames> known_names(const std::filesystem::path& root,
                                      const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace rez::loadouts
