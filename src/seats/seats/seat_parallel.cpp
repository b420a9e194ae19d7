#include "seats/seats/seat_parallel.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "governance/orch_governor/governor.hpp"
#include "seats/session_start/session_start.hpp"

namespace rez::seats {

const json::Words<ParallelMode>& json_words(ParallelMode) {
  static const json::Words<ParallelMode> w{{"economy", ParallelMode::Economy}, {"quality", ParallelMode::Quality}};
  return w;
}
const json::Words<ParallelKind>& json_words(ParallelKind) {
  static const json::Words<ParallelKind> w{
      {"single", ParallelKind::Single}, {"team", ParallelKind::Team}, {"workflow", ParallelKind::Workflow}};
  return w;
}

namespace {
bool parallel_not_true(const bool& b) { return !b; }
}  // namespace

const json::Record<SeatParallel>& SeatParallel::json_record() {
  using S = SeatParallel;
  static const auto r = json::record<S>(
      "SeatParallel", json::field("mode", &S::mode), json::field("kind", &S::kind),
      json::field("fast", &S::fast).defaulted(), json::field("teamSize", &S::team_size).defaulted().skip_if_empty(),
      json::field("maxAgents", &S::max_agents), json::field("subagentModel", &S::subagent_model).defaulted().skip_if_empty(),
      json::field("refused", &S::refused).defaulted().skip_if_empty(),
      json::field("seatsOnly", &S::seats_only).defaulted().skip_if(&parallel_not_true));
  return r;
}

namespace seat_parallel {

namespace {

bool is_workflow(const SeatParallel& p) { return p.kind == ParallelKind::Workflow; }

std::vector<std::pair<std::string, std::string>> fence_env(const SeatParallel& p) {
  const std::string cap = std::to_string(p.max_agents);
  std::vector<std::pair<std::string, std::string>> env = {
      {"CLAUDE_CODE_EXPERIMENTAL_AGENT_TEAMS", p.kind == ParallelKind::Team ? "1" : "0"},
      {"CLAUDE_CODE_WORKFLOW_MAX_CONCURRENT_AGENTS", cap},
      {"CLAUDE_CODE_MAX_CONCURRENT_SUBAGENTS", cap},
  };
  if (!is_workflow(p)) env.emplace_back("CLAUDE_CODE_DISABLE_WORKFLOWS", "1");
  if (p.subagent_model) env.emplace_back("CLAUDE_CODE_SUBAGENT_MODEL", *p.subagent_model);
  return env;
}

json::Array texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return a;
}

json::Object fence_settings(const SeatParallel& p, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> allow, deny = {"ListAgents"};
  if (p.seats_only) deny.insert(deny.end(), {"Agent", "Task"});
  json::Object s;
  s.push_back("teammateMode", "in-process");
  s.push_back("crossSessionInbound", "refuse");
  s.push_back("subagentPromptCacheTtl", p.kind == ParallelKind::Team ? "1h" : "5m");
  if (is_workflow(p)) {
    s.push_back("disableWorkflows", false);
    s.push_back("workflowSizeGuideline", p.fast ? "large" : "small");
    allow.push_back("Workflow");
  } else {
    s.push_back("disableWorkflows", true);
    deny.push_back("Workflow");
  }
  json::Object permissions;
  if (!allow.empty()) permissions.push_back("allow", json::Value(texts(allow)));
  permissions.push_back("deny", json::Value(texts(deny)));
  s.push_back("permissions", json::Value(std::move(permissions)));
  json::Object e;
  for (const auto& [k, v] : env) e.push_back(k, v);
  s.push_back("env", json::Value(std::move(e)));
  return s;
}

std::vector<std::string> fence_notes(const SeatParallel& p) {
  std::string what;
  switch (p.kind) {
    case ParallelKind::Single: what = "one seat, teams and workflows off"; break;
    case ParallelKind::Team: what = "a team of " + std::to_string(p.team_size.value_or(3)) + " in-process"; break;
    case ParallelKind::Workflow: what = std::string("workflows on, size ") + (p.fast ? "large" : "small"); break;
  }
  std::vector<std::string> notes = {std::string(p.mode == ParallelMode::Economy ? "economy" : "quality") + ": " + what +
                                    "; cap " + std::to_string(p.max_agents) + " agents; cross-session messages refused"};
  if (p.refused) notes.push_back(*p.refused);
  if (p.seats_only)
    notes.emplace_back(
        "an orchestrator of seats: the in-process Agent/Task tool is denied; workers start as seats of their own "
        "(rez_agent_start)");
  return notes;
}

std::vector<json::Value> entries_of(const json::Value* list) {
  if (!list || !list->is_array()) return {};
  return list->as_array();
}

bool holds_text(const std::vector<json::Value>& list, const json::Value& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The seat's lists with the fence's text entries folded in: what the fence
// allows leaves the seat's deny list and the other way round.
void merge_permissions(json::Object& merged, const json::Object& fence) {
  json::Value* have = merged.find("permissions");
  json::Object perms = have && have->is_object() ? have->as_object() : json::Object{};
  std::vector<json::Value> fence_allow, fence_deny;
  if (const json::Value* fp = fence.find("permissions"); fp && fp->is_object()) {
    for (auto& v : entries_of(fp->find("allow")))
      if (v.is_string()) fence_allow.push_back(v);
    for (auto& v : entries_of(fp->find("deny")))
      if (v.is_string()) fence_deny.push_back(v);
  }
  auto fold = [](std::vector<json::Value> own, const std::vector<json::Value>& drop, const std::vector<json::Value>& add) {
    std::vector<json::Value> out;
    for (auto& v : own)
      if (!(v.is_string() && holds_text(drop, v))) out.push_back(std::move(v));
    for (const auto& v : add)
      if (!holds_text(out, v)) out.push_back(v);
    return out;
  };
  auto allow = fold(entries_of(perms.find("allow")), fence_deny, fence_allow);
  auto deny = fold(entries_of(perms.find("deny")), fence_allow, fence_deny);
  perms.set("deny", json::Value(json::Array(deny.begin(), deny.end())));
  if (!allow.empty()) perms.set("allow", json::Value(json::Array(allow.begin(), allow.end())));
  merged.set("permissions", json::Value(std::move(perms)));
}

std::uint32_t clamp_cap(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, 5); }

}  // namespace

SeatParallel config_default() {
  SeatParallel p;
  p.max_agents = clamp_cap(orch_governor::load().max_agents_per_seat);
  return p;
}

std::optional<SeatParallel> config_from_request(const std::optional<std::string>& role) {
  if (!role || (*role != "orchestrator" && *role != "orchestration-agent")) return std::nullopt;
  SeatParallel p = config_default();
  p.seats_only = true;
  return p;
}

Result<ParallelFence> run(std::vector<std::string>& args, std::map<std::string, std::string>& env,
                                       const std::optional<std::filesystem::path>& folder, const SeatParallel& p) {
  ParallelFence f;
  f.env = fence_env(p);
  f.settings = fence_settings(p, f.env);
  f.notes = fence_notes(p);
  std::vector<std::string> changed = args;
  auto folded = session_start::merge_settings_args(changed, f.settings, folder);
  if (!folded) return std::unexpected(std::move(folded.error()));
  auto parsed = json::parse(folded->json);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the merged settings do not read back"));
  json::Object merged = std::move(parsed->as_object());
  for (const char* key : {"teammateMode", "crossSessionInbound", "subagentPromptCacheTtl", "disableWorkflows",
                          "workflowSizeGuideline"}) {
    if (const json::Value* mine = f.settings.find(key))
      merged.set(key, *mine);
    else
      merged.erase(key);
  }
  merge_permissions(merged, f.settings);
  {
    json::Value* have = merged.find("env");
    json::Object seat_env = have && have->is_object() ? have->as_object() : json::Object{};
    for (const auto& [k, v] : f.env) seat_env.set(k, json::Value(v));
    if (is_workflow(p)) seat_env.erase("CLAUDE_CODE_DISABLE_WORKFLOWS");
    merged.set("env", json::Value(std::move(seat_env)));
  }
  std::string text = json::write(json::Value(std::move(merged)));
  if (folded->from_file) {
    auto kept = session_start::keep_settings_file(text);
    if (!kept) return std::unexpected(std::move(kept.error()));
    text = kept->string();
  }
  changed[folded->value_index] = std::move(text);
  args = std::move(changed);
  for (const auto& [k, v] : f.env) env.insert_or_assign(k, v);
  return f;
}

json::Value report(const SeatParallel& p, const ParallelFence& f) {
  json::Object o;
  o.push_back("mode", std::string(json_words(p.mode).text(p.mode)));
  o.push_back("kind", std::string(json_words(p.kind).text(p.kind)));
  o.push_back("teamSize", p.team_size ? json::Value(static_cast<std::uint64_t>(*p.team_size)) : json::Value(nullptr));
  o.push_back("maxAgents", static_cast<std::uint64_t>(p.max_agents));
  o.push_back("notes", json::Value(texts(f.notes)));
  return json::Value(std::move(o));
}

}  // namespace seat_parallel

}  // namespace rez::seats

REZ_JSON_RECORD(rez::seats::SeatParallel);
