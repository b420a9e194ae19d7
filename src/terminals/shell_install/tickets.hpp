#pragma once
// Install tickets: a person's press of Install (or Update) plans the line
// and, when it may run in a tab, records a one-use ticket under a random
// nonce; the window opens the terminal profile "install:<name>:<nonce>",
// whose tab runs the ticket's line once. A profile that names no live
// ticket starts nothing. The registry is process-wide, in memory only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/shell_install/shell_install.hpp"

namespace rez::shell_install {

// What the install log keeps of an agent's install or update.
struct AgentLog {
  std::string agent;
  std::string command;
  std::optional<std::string> before;
  std::string kind;  // "install" or "update"
  bool operator==(const AgentLog&) const = default;
};

// What is known of an agent already on this computer.
struct FoundAgent {
  std::string source;  // the install source word
  std::string path;
  bool source_changed = false;  // the last look at the agent saw another source
};
// The agent's program as the search finds it now, with its install source
// (remembered as the agent's last seen); none when it is not found.
std::optional<FoundAgent> found_agent(const Descriptor& row);

// Plans the install name and records its ticket: {ok, id, label, profile,
// title, argv, command}; a refusal is the sentence for the person.
Result<json::Value, std::string> plan_install(std::string_view name, int os, const Probes& probes,
                                              std::optional<std::string> before,
                                              const std::optional<FoundAgent>& found);

// The planner of the code-graph tool "graphify", which that tool's module
// sets when its routes are bound; none: it is not offered.
using ToolPlanner = std::function<InstallPlan(const Probes&)>;
void set_graphify_planner(ToolPlanner planner);
ToolPlanner graphify_planner();

// "install:<name>:<nonce>" as its name and nonce.
std::optional<std::pair<std::string, std::string>> parse_ticket_profile(std::string_view profile);
// The line the tab runs, or the sentence it shows instead.
Result<std::vector<std::string>, std::string> ticket_argv(std::string_view profile);
// Starts the ticket (once, within a minute of its making): its agent log,
// or nothing for a non-agent ticket; else the sentence.
Result<std::optional<AgentLog>, std::string> claim_ticket(std::string_view profile);
// The bold "$ <command>" line written into the tab before the program.
std::string echo_line(const std::vector<std::string>& argv);

// The sentence a tab shows when no live press stands behind it.
std::string no_press_sentence(std::string_view label);
// Empties the registry (tests).
void forget_tickets();

}  // namespace rez::shell_install
