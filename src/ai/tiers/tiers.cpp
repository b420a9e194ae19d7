/*
 * Turns a named tier, a model with an effort, into the arguments an agent program is started with.
 * The stored settings are read into a table, with built-in tiers standing in when nothing is
 * stored or the value does not read. For a launch, a tier name is chosen, looked up in the table
 * in force, translated for the one agent and appended to its command. The validators run on
 * settings and return the first complaint as a sentence, or nullopt when there is none. Nothing
 * here changes shared state; the tables are constants.
 */
#include "ai/tiers/tiers.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::tiers {

// Both keys may be missing, and an unset one is left out when written. An unknown key is refused,
// so a misspelt setting is reported and not dropped.
const json::Record<AgentTierOverride>& AgentTierOverride::json_record() {
  using A = AgentTierOverride;
  static const auto r = json::record<A>("AgentModel", json::field("model", &A::model).defaulted().skip_if_empty(),
                                        json::field("effort", &A::effort).defaulted().skip_if_empty())
                            .deny_unknown();
  return r;
}

// Model and effort must be present; only perAgent may be missing. An empty perAgent is not
// written, so a default tier comes out as {"model":"opus-5.5","effort":"high"}.
const json::Record<Tier>& Tier::json_record() {
  static const auto r = json::record<Tier>("Tier", json::field("model", &Tier::model), json::field("effort", &Tier::effort),
                                           json::field("perAgent", &Tier::per_agent).defaulted().skip_if_empty())
                            .deny_unknown();
  return r;
}

// args is written even when empty, while model, effort and unsupported are left out when they hold
// nothing. A reader can therefore count on args being there.
const json::Record<TierFlags>& TierFlags::json_record() {
  using F = TierFlags;
  static const auto r = json::record<F>(
      "TierLaunch", json::field("tier", &F::tier), json::field("agent", &F::agent), json::field("args", &F::args),
      json::field("model", &F::model).skip_if_empty(), json::field("effort", &F::effort).skip_if_empty(),
      json::field("unsupported", &F::unsupported).defaulted().skip_if_empty());
  return r;
}

namespace {

// The scale for a tier's own effort. It differs from the agents' scales: codex has no "max" and
// does have "minimal", so "minimal" can only be set through perAgent.codex.
constexpr std::string_view kTierEfforts[] = {"low", "medium", "high", "xhigh", "max"};
constexpr std::string_view kFamilies[] = {"opus", "sonnet", "haiku", "fable"};

std::string tiers_join(const std::vector<std::string_view>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// The empty test comes first because name[0] is read in the same condition. "roles" fits the
// pattern but is refused: the routes use that word as the path segment in front of a role id.
bool tier_name_ok(std::string_view name) {
  if (name.empty() || name == "roles" || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool tier_effort_ok(std::string_view e) {
  for (auto t : kTierEfforts)
    if (t == e) return true;
  return false;
}

}  // namespace

// Each effort list runs from lowest to highest, and flags_for relies on that: it takes the last
// entry when a tier's effort is not on the agent's scale. An empty list means the agent has no
// effort setting.
const std::vector<KnownAgent>& known_agents() {
  static const std::vector<KnownAgent> t = {
      {"claude", {"low", "medium", "high", "xhigh", "max"}},
      {"codex", {"minimal", "low", "medium", "high", "xhigh"}},
      {"antigravity", {"low", "medium", "high", "xhigh", "max"}},
      {"gemini", {}},
  };
  return t;
}

// The pointer leads into the static table, so it stays valid for the life of the program. The
// match is exact; the short name "agy" is resolved in flags_for, not here.
const KnownAgent* known_agent(std::string_view name) {
  for (const auto& a : known_agents())
    if (a.name == name) return &a;
  return nullptr;
}

TierTable default_tiers() {
  return {{"heavy", Tier{"opus-5.5", "high", {}}},
          {"light", Tier{"haiku-5.5", "xhigh", {}}},
          {"medium", Tier{"sonnet-5.5", "high", {}}}};
}

// The sentence goes to why only when a caller passes one; tiers_in_force leaves it out and falls
// back without a word.
std::optional<TierTable> read_table(const json::Value& stored, std::string* why) {
  auto t = json::from_value<TierTable>(stored);
  if (!t) {
    if (why) *why = "ai.tiers: " + t.error().message;
    return std::nullopt;
  }
  return std::move(*t);
}

json::Value table_value(const TierTable& t) { return json::to_value(t); }

// A stored table replaces the defaults as a whole; the two are not merged. If only "x" is stored,
// "medium" is not in force. A value that does not read gives the defaults silently here, and
// validate_settings is where it is reported.
TierTable tiers_in_force(const std::optional<json::Value>& stored) {
  if (stored)
    if (auto t = read_table(*stored)) return std::move(*t);
  return default_tiers();
}

std::string names_of(const TierTable& t) {
  std::vector<std::string_view> names;
  for (const auto& [n, _] : t) names.push_back(n);
  return tiers_join(names);
}

// The first character must be a letter or digit, since the name ends up as a command-line
// argument: "-x" could be taken for an option.
bool model_name(std::string_view m) {
  if (m.empty() || m.size() > 80) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(m[0])) return false;
  for (char c : m)
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']' && c != '_') return false;
  return true;
}

// Checks run from the name to the model, the effort and then each agent's override, and stop at
// the first failure, so a caller sees one sentence at a time.
std::optional<std::string> validate_tier(std::string_view name, const Tier& tier) {
  const std::string n(name);
  if (!tier_name_ok(name))
    return "ai.tiers: '" + n + "' is not a tier name (a lowercase letter, then lowercase letters, digits or '-', at most 32)";
  if (!model_name(tier.model))
    return "ai.tiers." + n + ".model '" + tier.model +
           "' is not a model name (letters, digits and ._:-[], at most 80, not starting with '-')";
  if (!tier_effort_ok(tier.effort))
    return "ai.tiers." + n + ".effort '" + tier.effort + "' must be one of low, medium, high, xhigh, max";
  for (const auto& [agent, o] : tier.per_agent) {
    const KnownAgent* a = known_agent(agent);
    if (!a)
      return "ai.tiers." + n + ".perAgent names '" + agent +
             "', which is not an agent here. Known: claude, codex, antigravity, gemini";
    if (o.model && !model_name(*o.model))
      return "ai.tiers." + n + ".perAgent." + agent + ".model '" + *o.model + "' is not a model name";
    // An override is held to the agent's own scale, not the tier's: codex accepts "minimal" and
    // refuses "max", and gemini refuses any effort because its list is empty.
    if (o.effort) {
      if (a->efforts.empty()) return "ai.tiers." + n + ".perAgent." + agent + ".effort: " + agent + " has no effort setting";
      bool on_scale = false;
      for (auto e : a->efforts) on_scale = on_scale || e == *o.effort;
      if (!on_scale)
        return "ai.tiers." + n + ".perAgent." + agent + ".effort '" + *o.effort + "' must be one of " +
               tiers_join(a->efforts);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_settings(const std::optional<json::Value>& stored,
                                             const std::map<std::string, std::string>& role_tiers) {
  if (stored) {
    std::string why;
    auto t = read_table(*stored, &why);
    if (!t) return why;
    if (t->size() > kMaxTiers) return "ai.tiers: at most " + std::to_string(kMaxTiers) + " tiers";
    for (const auto& [name, tier] : *t)
      if (auto bad = validate_tier(name, tier)) return bad;
  }
  // Roles are checked against the table in force, so with nothing stored a role may still be bound
  // to "light". A stored value has been read successfully by now, so the silent fallback to the
  // defaults cannot hide a bad one.
  const TierTable in_force = tiers_in_force(stored);
  for (const auto& [role, tier] : role_tiers)
    if (!in_force.contains(tier))
      return "ai.roleTiers." + role + " is '" + tier + "', which is not a tier (" + names_of(in_force) + ")";
  return std::nullopt;
}

// A family name counts alone or followed by '-': "Opus" and "opus-5.5" match, "opusx" does not.
bool is_claude_model(std::string_view model) {
  const std::string m = text::ascii_lower(model);
  if (m.starts_with("claude")) return true;
  for (auto f : kFamilies)
    if (m == f || (m.starts_with(f) && m.size() > f.size() && m[f.size()] == '-')) return true;
  return false;
}

// Turns the short form into a full id: "opus-5.5" leaves "5.5" after the family, which splits at
// the dot into 5 and 5 and gives "claude-opus-5-5". Any other shape is returned unchanged, such as
// "opus", "opus-5" without a dot, or "opus-5.5.1", whose second part is not all digits.
std::string claude_id(std::string_view model) {
  for (auto f : kFamilies) {
    if (!model.starts_with(f) || model.size() <= f.size() + 1 || model[f.size()] != '-') continue;
    const std::string_view rest = model.substr(f.size() + 1);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) break;
    const std::string_view a = rest.substr(0, dot), b = rest.substr(dot + 1);
    const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(a) || !digits(b)) break;
    return "claude-" + std::string(f) + "-" + std::string(a) + "-" + std::string(b);
  }
  return std::string(model);
}

// The explicit tier wins, then the role's binding, then "medium" if the caller allows it and it is
// in force. A blank explicit tier counts as none. The first two are returned without a look at the
// table, so the caller must check that the name exists.
std::optional<std::string> tier_for_launch(const std::optional<json::Value>& stored,
                                           const std::map<std::string, std::string>& role_tiers,
                                           const std::optional<std::string>& explicit_tier,
                                           const std::optional<std::string>& role, bool fall_back) {
  if (explicit_tier)
    if (const std::string_view t = text::trim(*explicit_tier); !t.empty()) return std::string(t);
  if (role)
    if (auto it = role_tiers.find(*role); it != role_tiers.end()) return it->second;
  if (fall_back && tiers_in_force(stored).contains("medium")) return std::string("medium");
  return std::nullopt;
}

TierFlags flags_for(std::string_view agent_in, std::string_view tier_name, const Tier& tier) {
  TierFlags f;
  f.tier = std::string(tier_name);
  f.agent = agent_in == "agy" ? std::string("antigravity") : std::string(agent_in);
  const KnownAgent* a = known_agent(f.agent);
  // An unknown agent gets no arguments, only a note, and the launch can go on with the agent's own
  // model.
  if (!a) {
    f.unsupported.push_back("REZ does not know how to give the '" + f.agent + "' agent a model; it keeps its own");
    return f;
  }
  const AgentTierOverride* fix = nullptr;
  if (auto it = tier.per_agent.find(f.agent); it != tier.per_agent.end()) fix = &it->second;
  // An override is passed as written, without claude_id, so a claude override has to hold the id
  // the program expects.
  if (fix && fix->model) {
    f.model = fix->model;
  } else if (f.agent == "claude") {
    f.model = claude_id(tier.model);
  } else if (is_claude_model(tier.model)) {
    // A Claude model means nothing to the other agents, so model stays unset and the note names
    // the setting that would supply one.
    f.unsupported.push_back("tier '" + f.tier + "' names a Claude model (" + tier.model + "); " + f.agent +
                            " keeps its own model unless ai.tiers." + f.tier + ".perAgent." + f.agent +
                            ".model names one");
  } else {
    f.model = tier.model;
  }
  if (fix && fix->effort) {
    f.effort = fix->effort;
  } else if (!a->efforts.empty()) {
    bool on_scale = false;
    for (auto e : a->efforts) on_scale = on_scale || e == tier.effort;
    // An effort off the agent's scale becomes its highest: a tier at "max" starts codex at
    // "xhigh".
    f.effort = on_scale ? tier.effort : std::string(a->efforts.back());
  } else {
    f.unsupported.push_back(f.agent + " has no effort setting; '" + tier.effort + "' is not passed");
  }
  // Both views point into f's own strings, so f.model and f.effort must not change before
  // launch_args has run.
  const std::optional<std::string_view> m = f.model ? std::optional<std::string_view>(*f.model) : std::nullopt;
  const std::optional<std::string_view> e = f.effort ? std::optional<std::string_view>(*f.effort) : std::nullopt;
  f.args = agent_cli::launch_args(f.agent, m, e);
  return f;
}

// Without an explicit tier or a bound role nothing is chosen and the command stays as it was,
// since the fallback to "medium" is switched off here. An unknown tier sets error and also leaves
// the command alone.
TierChoice apply_to_command(const std::optional<json::Value>& stored,
                            const std::map<std::string, std::string>& role_tiers, std::string_view agent,
                            std::span<const std::string> profile_args, std::vector<std::string>& command,
                            const std::optional<std::string>& explicit_tier, const std::optional<std::string>& role) {
  TierChoice out;
  const auto name = tier_for_launch(stored, role_tiers, explicit_tier, role, false);
  if (!name) return out;
  const TierTable in_force = tiers_in_force(stored);
  const auto it = in_force.find(*name);
  if (it == in_force.end()) {
    out.error = "tier '" + *name + "' is not in ai.tiers (" + names_of(in_force) + ")";
    return out;
  }
  TierFlags f = flags_for(agent, *name, it->second);
  using Pred = bool (*)(const std::string&);
  // The options are matched whole or with '=', so a longer option that merely begins with
  // "--model" does not count. The last test searches inside the argument, because codex takes its
  // effort in a -c value such as model_reasoning_effort="high".
  static constexpr Pred kPasses[] = {
      [](const std::string& a) { return a == "--model" || a.starts_with("--model="); },
      [](const std::string& a) { return a == "-m" || a.starts_with("-m="); },
      [](const std::string& a) { return a == "--effort" || a.starts_with("--effort="); },
      [](const std::string& a) { return a.find("model_reasoning_effort") != std::string::npos; },
  };
  bool chosen = false;
  for (Pred pass : kPasses) {
    for (const auto& a : profile_args) chosen = chosen || pass(a);
    if (chosen) break;
  }
  // One match drops all the tier's arguments: a profile that sets only --effort gets no model from
  // the tier either. model and effort stay filled in the answer, so args is what shows what was
  // added.
  if (chosen) {
    f.unsupported.push_back(
        "the profile's own arguments already choose a model or effort (terminal-agents.json); the tier's flags were not "
        "added");
    f.args.clear();
  }
  command.insert(command.end(), f.args.begin(), f.args.end());
  out.flags = std::move(f);
  return out;
}

}  // namespace rez::tiers

REZ_JSON_RECORD(rez::tiers::Tier);
REZ_JSON_RECORD(rez::tiers::AgentTierOverride);
REZ_JSON_RECORD(rez::tiers::TierFlags);
