/*
 * Keeps the named loadouts a seat can start with: a built-in table and the configured entries laid
 * over it by name. A configured entry replaces the built-in one whole; their fields are not
 * merged. Reading is lenient in effective, which passes over entries it cannot decode, and strict
 * in find and validate, which return an error text that starts with the configuration path of the
 * entry.
 */
#include "agents/loadouts/loadouts.hpp"

#include "agents/toolsets/toolsets.hpp"
#include "base/json/record.hpp"

namespace rez::loadouts {

namespace {
// Optional fields are written only when present (an empty list is present).
template <class T>
bool absent(const std::optional<T>& v) {
  // Makes the difference between "not set" and "set to nothing" survive a write: an unset mcp is
  // left out, an empty one is written as an empty list.
  return !v.has_value();
}
}  // namespace

const json::Record<Loadout>& Loadout::json_record() {
  using T = Loadout;
  // The quoted names are the keys in the stored configuration, so renaming one would leave
  // existing entries unread; the C++ members can be renamed freely.
  static const auto r = json::record<T>(
      "Loadout", json::field("label", &T::label).defaulted(), json::field("description", &T::description).defaulted(),
      json::field("skills", &T::skills).defaulted(), json::field("agents", &T::agents).defaulted(),
      json::field("mcp", &T::mcp).skip_if(absent), json::field("rezToolsets", &T::rez_toolsets).skip_if(absent),
      json::field("plugins", &T::plugins).defaulted(), json::field("builtinTools", &T::builtin_tools).skip_if(absent),
      json::field("memory", &T::memory).skip_if(absent), json::field("isolation", &T::isolation).skip_if(absent),
      json::field("tier", &T::tier).skip_if(absent), json::field("updatedBy", &T::updated_by).skip_if(absent),
      json::field("reason", &T::reason).skip_if(absent));
  return r;
}

namespace {

// Sets only the fields the built-in loadouts use; the others, such as agents, plugins and memory,
// keep their defaults. The tool sets are always present in the result, even if the list is empty.
Loadout make(std::string label, std::string description, std::vector<std::string> skills,
             std::optional<std::vector<std::string>> mcp, std::vector<std::string> toolsets,
             std::optional<std::string> tier) {
  Loadout l;
  l.label = std::move(label);
  l.description = std::move(description);
  l.skills = std::move(skills);
  l.mcp = std::move(mcp);
  l.rez_toolsets = std::move(toolsets);
  l.tier = std::move(tier);
  return l;
}

}  // namespace

const LoadoutMap& builtin() {
  // Built once on first use and shared by reference, so callers that want to change it must copy
  // it, as effective does. Of these entries only "graphify" names its mcp servers; in the others
  // the field stays unset.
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

// Starts from a copy of the built-in table. A configured "builder" takes the place of the built-in
// one and a new name is added; if the value cannot be decoded, the built-in "builder" stays.
LoadoutMap effective(const std::map<std::string, json::Value>& configured) {
  LoadoutMap out = builtin();
  for (const auto& [name, v] : configured)
    if (auto l = json::from_value<Loadout>(v)) out[name] = std::move(*l);
  return out;
}

// The error is written only when none is returned, so callers should look at the result first.
std::optional<Loadout> find(const std::map<std::string, json::Value>& configured, const std::string& name,
                            std::string& error) {
  // A configured name is settled here, good or bad: a broken "builder" entry is reported instead
  // of quietly giving the built-in one, unlike in effective.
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

// Returns the first problem as text, none when the loadout is fine. An unset tool set list or tier
// is not checked.
std::optional<std::string> validate_one(const std::string& name, const Loadout& l,
                                        const std::optional<json::Value>& tiers) {
  if (l.rez_toolsets)
    for (const auto& t : *l.rez_toolsets)
      if (!toolsets::is_known(t)) return "ai.loadouts." + name + ": '" + t + "' is not one of REZ's tool sets";
  if (l.tier) {
    // Without a tiers object there is no known tier, so a loadout that names one is refused rather
    // than let through.
    const auto* known = tiers && tiers->is_object() ? tiers->find(*l.tier) : nullptr;
    if (!known) return "ai.loadouts." + name + ": tier '" + *l.tier + "' is not one of ai.tiers";
  }
  return std::nullopt;
}

// Checks only the configured entries, in name order since the map is sorted, and stops at the
// first problem.
std::optional<std::string> validate(const std::map<std::string, json::Value>& configured,
                                    const std::optional<json::Value>& tiers) {
  // The limit counts configured entries only, not the built-in ones, and is checked before any of
  // them is decoded.
  if (configured.size() > kMaxConfigured) return "ai.loadouts: at most " + std::to_string(kMaxConfigured);
  for (const auto& [name, v] : configured) {
    auto l = json::from_value<Loadout>(v);
    if (!l) return "ai.loadouts." + name + ": " + l.error().text();
    if (auto bad = validate_one(name, *l, tiers)) return bad;
  }
  return std::nullopt;
}

}  // namespace rez::loadouts
