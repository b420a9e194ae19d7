#pragma once
// What a dispatched node is called and told: the seat and worker names, the
// run identifier, what the node asks for (program, model, effort, tier) and
// the flags that carry it, the worker's brief, and the small readers of the
// daemon's node records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::orch_exec {

// A node's team: how many agents it holds (0 when not given).
struct TeamView {
  std::uint32_t size = 0;
  static const json::Record<TeamView>& json_record();
};

// A ready node as the daemon lists it (20 keys; id, title and kind required).
struct NodeView {
  std::string id, title, kind;
  std::uint32_t attempts = 0, max_attempts = 0;
  std::optional<std::string> role, prompt, profile, model, effort, host, worktree, placement;
  std::vector<std::string> tags;
  std::optional<std::string> tier, loadout, runner;
  std::optional<std::string> parallelism, speed;  // "single", "team" or "workflow"; "normal" or "fast"
  std::optional<TeamView> team;
  static const json::Record<NodeView>& json_record();
};

// "orc-", up to 6 characters of the id after any leading "orc_", "-", the
// node id cleaned and cut so the name stays within 32 bytes, and "-<n>"
// from the second attempt on.
std::string seat_name(std::string_view orch, std::string_view node, std::uint32_t attempt);
// "orw-" and the seat name without one leading "orc-".
std::string worker_agent_name(std::string_view seat);
// "mg:run/" and 10 base-32 characters of SHA-256("<orch>:<node>:<attempt>").
std::string run_id(std::string_view orch, std::string_view node, std::uint32_t attempt);

struct BriefFacts {
  std::string orch_id, orch_title, node_id, node_title, dispatch_id, seat;
  std::optional<std::string> task;
  std::uint32_t attempt = 1;
};
// The built-in worker brief with its eight placeholders filled; values are
// never scanned for placeholders.
std::string worker_preamble(const BriefFacts& f);

// What a node asks for.
struct LaunchPlan {
  std::string profile = "claude";
  std::optional<std::string> model, effort, tier, loadout;
};
LaunchPlan launch_plan(const NodeView& n);

// The configured model tiers: tier name -> agent program -> model and effort.
struct TierChoice {
  std::optional<std::string> model, effort;
};
using TierTable = std::map<std::string, std::map<std::string, TierChoice>>;

// Fills model and effort from the plan's tier where the node named none.
std::vector<std::string> apply_tier(LaunchPlan& plan, std::string_view agent, const TierTable& tiers);
// The model as the agent program takes it ("Opus 4.1" -> claude-opus-4-1 for claude).
std::string claude_model_name(std::string_view agent, std::string_view model);
// The flags that pass model and effort to the program, and the warnings.
struct AgentArgs {
  std::vector<std::string> args;
  std::vector<std::string> warnings;
};
AgentArgs agent_args(std::string_view agent, const LaunchPlan& plan);

// The check a check node names: its prompt's first word when it is 1 to 80
// characters, begins with an ASCII letter or digit and holds only letters,
// digits, '-', '.', ':' and '_'.
std::optional<std::string> check_id(std::string_view prompt);

// The text whole when it has at most n characters, else its first n and "…".
std::string cut(std::string_view s, std::size_t n);
// The value of the key that equals the name with ASCII letters compared
// without regard to case (any one when several do); empty when none does.
std::string lookup_ignoring_case(const std::map<std::string, std::string>& names, std::string_view name);

// REZ_ORCH_ID, REZ_ORCH_NODE and REZ_DISPATCH_ID, in this order.
std::vector<std::pair<std::string, std::string>> dispatch_env(std::string_view orch, std::string_view node,
                                                              std::string_view dispatch);

// The text entries of a node's `files`, else of its `meta.files`, at most 100.
std::vector<std::string> node_files(const json::Value& node);
// The text is present and, trimmed, "quality".
bool budget_mode_is_quality(const json::Value* budget_mode);

// "dsp_" and 12 random lowercase hexadecimal digits.
std::string new_dispatch_id();

}  // namespace rez::orch_exec
