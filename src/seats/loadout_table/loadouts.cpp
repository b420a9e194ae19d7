/*
 * Holds the JSON form of a loadout, the table of shipped loadouts and the lookups that lay the
 * configured ones over it. Configured loadouts arrive as raw JSON values and are parsed on each
 * call, so one broken entry does not hide the others: effective skips it, while find and validate
 * report it. Validation first checks the shape of a loadout through check_loadout, then its names
 * against KnownNames if the caller has them. Those names come from a function that must be
 * registered with set_known_names_source beforehand; the slot that holds it is the only changeable
 * state here and is guarded by a mutex.
 */
#include "seats/loadout_table/loadouts.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/record.hpp"

namespace rez::loadouts {

namespace {
// Optional fields are written only when present (an empty list is present).
template <class T>
bool absent(const std::optional<T>& v) {
  // Used as the skip_if test of the record below. An empty list has a value, so it is written,
  // which keeps "no servers" apart from "not stated".
  return !v.has_value();
}
}  // namespace

// The argument is a tag that picks the overload by type; its value is not read. The table is built
// once, and the returned reference stays valid afterwards.
const json::Words<Memory>& json_words(Memory) {
  static const json::Words<Memory> w{{"none", Memory::None}, {"project", Memory::Project}};
  return w;
}

const json::Words<Isolation>& json_words(Isolation) {
  static const json::Words<Isolation> w{{"lean", Isolation::Lean}, {"none", Isolation::None}};
  return w;
}

const json::Record<Loadout>& Loadout::json_record() {
  using T = Loadout;
  // A new member of Loadout needs a field here too: without one it is neither written nor read,
  // and deny_unknown refuses its key in the settings.
  static const auto r = json::record<T>(
                            "Loadout", json::field("label", &T::label).defaulted().skip_if(absent),
                            json::field("description", &T::description).defaulted().skip_if(absent),
                            json::field("skills", &T::skills).defaulted(), json::field("agents", &T::agents).defaulted(),
                            json::field("mcp", &T::mcp).defaulted().skip_if(absent),
                            json::field("rezToolsets", &T::rez_toolsets).defaulted().skip_if(absent),
                            json::field("plugins", &T::plugins).defaulted(),
                            json::field("builtinTools", &T::builtin_tools).defaulted().skip_if(absent),
                            json::field("memory", &T::memory).defaults_to(Memory::None),
                            json::field("isolation", &T::isolation).defaults_to(Isolation::Lean),
                            json::field("tier", &T::tier).defaulted().skip_if(absent),
                            json::field("updatedBy", &T::updated_by).defaulted().skip_if(absent),
                            json::field("reason", &T::reason).defaulted().skip_if(absent))
                            .deny_unknown();
  return r;
}

namespace {

// Fills only what the shipped loadouts differ in. Agents and plugins stay empty, builtin_tools
// stays absent, and memory and isolation keep their defaults of none and lean.
Loadout make(std::string label, std::string description, std::vector<std::string> skills,
             std::optional<std::vector<std::string>> mcp, std::vector<std::string> toolsets,
             std::optional<std::string> tier) {
  Loadout l;
  l.label = std::move(label);
  l.description = std::move(description);
  l.skills = base_skills(skills);
  l.mcp = std::move(mcp);
  // The parameter is a plain vector, so a shipped loadout has this field present even if the list
  // were empty.
  l.rez_toolsets = std::move(toolsets);
  l.tier = std::move(tier);
  return l;
}

}  // namespace

const LoadoutMap& builtin() {
  // Built on the first call and shared from then on, so callers get a const reference. In the
  // entries below, nullopt for the servers means the loadout does not state them; graphify is the
  // one that gives a list.
  static const LoadoutMap m = {
      {"core", make("Core", "REZ's tools and the core skills: what a fresh seat needs to start.", {}, std::nullopt,
                    {"core", "knowledge"}, std::nullopt)},
      {"orchestrator",
       make("Orchestrator",
            "Plans, delegates and checks: the orchestration and agent tools, the orchestration skills.",
            {"orchestrator-playbook", "rez-planning", "loop-design"}, std::nullopt,
            {"core", "knowledge", "orchestration", "agents", "planning"}, "heavy")},
      {"builder", make("Builder", "Builds an item: code, tests and git.", {"search-first", "change-impact"},
                       std::nullopt, {"core", "knowledge", "git", "build", "verify"}, "medium")},
      {"reviewer", make("Reviewer", "Reviews a diff against its items and decisions.", {"code-review", "review-loop"},
                        std::nullopt, {"core", "knowledge", "git", "review"}, "medium")},
      {"quick-runner", make("Quick runner", "Runs a decided, simple step: few skills, the core tools.", {"rez-api"},
                            std::nullopt, {"core"}, "light")},
      {"graphify",
       make("Graphify",
            "Answers structural questions about an Application through Graphify's own graph tools; the answer is the "
            "agent's, not Graphify's.",
            {"zid-edadaify"}, std::vector<std::string>{"rez", "graphify"}, {"core", "knowledge"}, "light")},
      {"designer", make("Designer", "Turns a decision into a screen or an asset.", {"rez-taste"}, std::nullopt,
                        {"core", "knowledge", "design", "browser"}, "medium")},
  };
  return m;
}

// With 66 configured entries, two of them named "core" and "builder", the count is 64, which
// validate still accepts.
std::size_t own_count(const std::map<std::string, json::Value>& configured) {
  const auto& shipped = builtin();
  return static_cast<std::size_t>(std::count_if(configured.begin(), configured.end(),
                                                [&](const auto& e) { return !shipped.contains(e.first); }));
}

LoadoutMap effective(const std::map<std::string, json::Value>& configured) {
  // A copy, so the overlay does not change the shared table.
  LoadoutMap out = builtin();
  // An entry that does not parse leaves a built-in of the same name in place. A good one replaces
  // it whole, with no merging of fields.
  for (const auto& [name, v] : configured)
    if (auto l = json::from_value<Loadout>(v)) out[name] = std::move(*l);
  return out;
}

std::optional<Loadout> find(const std::map<std::string, json::Value>& configured, const std::string& name,
                            std::string& error) {
  // The configured entry decides even when it is broken: the parse error is returned, and there is
  // no fallback to the built-in of that name.
  if (auto it = configured.find(name); it != configured.end()) {
    auto l = json::from_value<Loadout>(it->second);
    if (!l) {
      error = "ai.loadouts." + name + ": " + l.error().text();
      return std::nullopt;
    }
    return std::move(*l);
  }
  const auto& b = builtin();
  if (auto it = b.find(name); it != b.end()) return it->second;
  error = "no loadout '" + name + "'";
  return std::nullopt;
}

std::optional<std::string> validate_one(const std::string& name, const Loadout& l,
                                        const std::optional<json::Value>& tiers, const KnownNames* known) {
  // The shape and tier check runs whether or not names are known, so a loadout with a malformed
  // name fails here before the catalogue is searched.
  if (auto bad = check_loadout(name, l, allowed_tiers(tiers))) return bad;
  const std::string at = "ai.loadouts." + name + ": ";
  if (!known) return std::nullopt;
  auto installed = [&](const char* kind, const std::string& ref) {
    return agent_catalogue::find(known->catalogue, "", kind, ref) != nullptr;
  };
  for (const auto& s : l.skills)
    if (!known->skills.contains(s) && !installed("skill", s))
      return at + "skill '" + s + "' is not in REZ's bank or the catalogue";
  for (const auto& a : l.agents)
    if (!known->agents.contains(a) && !installed("agent", a))
      return at + "agent '" + a + "' is not a REZ role that is a sub-agent, nor in the catalogue";
  for (const auto& p : l.plugins)
    if (!installed("plugin", p)) return at + "plugin '" + p + "' is not installed here";
  if (l.mcp)
    for (const auto& m : *l.mcp)
      if (!known->mcp.contains(m) && !installed("mcp", m))
        return at + "MCP server '" + m + "' is not one of REZ's servers nor in the catalogue";
  return std::nullopt;
}

std::optional<std::string> validate(const std::map<std::string, json::Value>& configured,
                                    const std::optional<json::Value>& tiers, const KnownNames* known,
                                    const std::map<std::string, json::Value>* unchanged) {
  // The limit is tested before the entries are parsed, so a table that is too long gives this
  // message even when it also holds a broken entry.
  if (own_count(configured) > kMaxConfigured) return "ai.loadouts: at most " + std::to_string(kMaxConfigured);
  for (const auto& [name, v] : configured) {
    auto l = json::from_value<Loadout>(v);
    if (!l) return "ai.loadouts." + name + ": " + l.error().text();
    bool same = false;
    // The raw JSON values are compared, not the parsed loadouts. Adding "memory": "none" to an
    // entry that lacked it makes it a changed one, although it parses to the same loadout.
    if (unchanged)
      if (auto it = unchanged->find(name); it != unchanged->end()) same = it->second == v;
    // An unchanged entry is spared the known-names check only. Its fields and tier are checked
    // again, so it fails once its tier has gone from the workspace's table.
    if (auto bad = validate_one(name, *l, tiers, same ? nullptr : known)) return bad;
  }
  return std::nullopt;
}

namespace {
std::mutex g_source_mutex;
// A static inside the function is created on first use, so a call made during static
// initialisation also finds it built. Both users take g_source_mutex before they touch it.
KnownNamesSource& source_slot() {
  static KnownNamesSource s;
  return s;
}
}  // namespace

void set_known_names_source(KnownNamesSource source) {
  std::lock_guard lk(g_source_mutex);
  source_slot() = std::move(source);
}

std::optional<KnownNames> known_names(const std::filesystem::path& root,
                                      const std::optional<std::filesystem::path>& folder) {
  KnownNamesSource s;
  {
    std::lock_guard lk(g_source_mutex);
    // The function is copied under the lock and called after the lock is released. A slow source
    // then holds up nobody else, and one that itself calls set_known_names_source does not
    // deadlock.
    s = source_slot();
  }
  // Calling an empty std::function would throw, so an unset source is reported as no known names.
  if (!s) return std::nullopt;
  return s(root, folder);
}

}  // namespace rez::loadouts
