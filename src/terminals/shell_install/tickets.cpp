/*
 * Turns a press of Install or Update into one command line that a terminal tab may start once.
 * plan_install picks a planner by name, refuses with a sentence when the plan cannot run in a tab,
 * and otherwise stores the line under a random nonce and returns the profile naming it.
 * ticket_argv reads the line back without using the ticket up, while claim_ticket marks it
 * started. They share one map behind a mutex, and tickets age on a monotonic clock: 60 seconds
 * while unstarted, 86,400 seconds from the start.
 */
#include "terminals/shell_install/tickets.hpp"

#include <map>
#include <mutex>

#include "base/clock/clock.hpp"
#include "control/machine_token/machine_token.hpp"
#include "files/agent_cli/status.hpp"

namespace rez::shell_install {

namespace {

constexpr std::int64_t kUnstartedSecs = 60;
constexpr std::int64_t kStartedSecs = 86'400;

struct Ticket {
  // Kept so that a live nonce paired with another install name in the profile is refused.
  std::string name;
  std::vector<std::string> argv;
  // Filled for agent installs and updates alone; claim_ticket hands it back.
  std::optional<AgentLog> agent_log;
  // Counts from the planning at first, and from the claim once the ticket is started.
  std::int64_t since_ms = 0;  // monotonic
  bool started = false;
};

// Every access to by_nonce takes mu first, so a lookup and the change that follows it are one step
// for other threads.
struct Registry {
  std::mutex mu;
  std::map<std::string, Ticket> by_nonce;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Whole seconds, rounded down: 59,999 ms gives 59 and an unstarted ticket still lives, 60,000 ms
// gives 60 and it has run out.
std::int64_t age_secs(const Ticket& t) { return (clock::monotonic_ms() - t.since_ms) / 1000; }
std::int64_t lifetime(const Ticket& t) { return t.started ? kStartedSecs : kUnstartedSecs; }

// The label of an install name; none when the name is none of them.
std::optional<std::string> label_of(std::string_view name) {
  // The same names in the same order as the branches of plan_install; a new kind of install has to
  // be added to both, or its ticket is made and then refused by ticket_argv.
  if (name == "graphify") return "Graphify";
  if (const auto* a = acp_adapter(name)) return std::string(a->label);
  if (auto agent = parse_agent_profile(name)) return std::string(agent->first->label);
  if (const auto* t = tool_by_id(name)) return std::string(t->label);
  return std::nullopt;
}

std::string not_ours(std::string_view name) { return "'" + std::string(name) + "' is not something REZ installs"; }

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

std::optional<FoundAgent> found_agent(const Descriptor& row) {
  auto path = agent_cli::resolve_launch(row.program);
  if (!path) return std::nullopt;
  // Must come before the return below, which moves the path away.
  auto seen = agent_cli::install_source(row, *path);
  return FoundAgent{std::move(seen.source), std::move(*path), seen.changed};
}

std::string no_press_sentence(std::string_view label) {
  return "an install runs only when a person presses Install on its row (Settings > Terminal > Shells); nothing "
         "pressed it for " +
         std::string(label) + ", or that press was used or has run out, so this tab starts no installer.";
}

// Each branch fills the same few variables from its own planner, and the refusals after the
// branches judge them alike. No ticket exists until all refusals are passed, so a refused plan
// leaves the registry as it was.
Result<json::Value, std::string> plan_install(std::string_view name, int os, const Probes& probes,
                                              std::optional<std::string> before,
                                              const std::optional<FoundAgent>& found) {
  const auto refuse = [](std::string s) { return std::unexpected(std::move(s)); };
  std::string label;
  std::optional<std::string> action, reason;
  std::vector<std::string> argv;
  std::string command;
  std::optional<AgentLog> log;
  bool update = false;
  bool offered = true;
  if (name == "graphify") {
    // The code-graph tool's module plans its own install (set at start).
    label = "Graphify";
    if (const auto planner = graphify_planner()) {
      auto p = planner(probes);
      action = p.action, reason = p.reason, argv = p.argv, command = p.command;
    } else {
      offered = false;
    }
  } else if (const auto* a = acp_adapter(name)) {
    label = a->label;
    auto p = acp_plan(*a, os, probes);
    action = p.action, reason = p.reason, argv = p.argv, command = p.command;
  } else if (auto agent = parse_agent_profile(name)) {
    const Descriptor& row = *agent->first;
    label = row.label;
    std::optional<AgentInstallPlan> p;
    if (agent->second == "update") {
      update = true;
      // The update plan needs the found source and path, so this check also guards the dereference
      // of `found` on the next line.
      if (!found) return refuse(label + " is not found on this computer, so there is nothing to update; install it instead");
      p = agent_update_plan(row, found->source, found->path, os, probes);
    } else {
      p = agent_install_plan(row, os, probes);
    }
    if (!p) {
      offered = false;
    } else {
      action = p->action, reason = p->reason, argv = p->argv, command = p->command;
      // `before` is used in this branch only; for the other kinds of install it is dropped and the
      // log stays empty.
      log = AgentLog{std::string(row.id), p->command, std::move(before), update ? "update" : "install"};
    }
  } else if (const auto* t = tool_by_id(name)) {
    label = t->label;
    auto p = tool_plan(*t, os, probes);
    if (!p) offered = false;
    else action = p->action, reason = p->reason, argv = p->argv, command = p->command;
  } else {
    return refuse(not_ours(name));
  }
  if (!offered) return refuse(label + " is not offered on this operating system");
  // An action that is not set also differs from "tab" and is refused here; the planner's own
  // reason is preferred to the general sentence.
  if (action != "tab") return refuse(reason.value_or(label + " cannot be installed from here"));

  const std::string nonce = machine_token::random_hex(16);
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    // Run-out tickets are swept when a new one is made, not by a timer. Until then they stay in
    // the map, which is why the readers below check the age themselves.
    std::erase_if(reg.by_nonce, [](const auto& kv) { return age_secs(kv.second) >= lifetime(kv.second); });
    reg.by_nonce[nonce] = Ticket{std::string(name), argv, log, clock::monotonic_ms(), false};
  }
  json::Object o;
  o.push_back("ok", true);
  o.push_back("id", std::string(name));
  o.push_back("label", label);
  o.push_back("profile", "install:" + std::string(name) + ":" + nonce);
  o.push_back("title", (update ? "Update " : "Install ") + label);
  o.push_back("argv", strings(argv));
  o.push_back("command", command);
  return json::Value(std::move(o));
}

std::optional<std::pair<std::string, std::string>> parse_ticket_profile(std::string_view profile) {
  constexpr std::string_view prefix = "install:";
  if (!profile.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = profile.substr(prefix.size());
  // The name ends at the first colon: "install:graphify:ab12" gives "graphify" and "ab12". An
  // empty name ("install::ab12") or an empty nonce ("install:graphify:") is no ticket profile.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// Leaves the ticket unmarked, so it can be called before the claim and again after it, as long as
// the ticket lives.
Result<std::vector<std::string>, std::string> ticket_argv(std::string_view profile) {
  auto parsed = parse_ticket_profile(profile);
  if (!parsed) return std::unexpected(no_press_sentence("this tab"));
  const auto label = label_of(parsed->first);
  if (!label) return std::unexpected(not_ours(parsed->first));
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.by_nonce.find(parsed->second);
  // An unknown nonce, another name and a run-out ticket all get the same sentence.
  if (it == reg.by_nonce.end() || it->second.name != parsed->first || age_secs(it->second) >= lifetime(it->second))
    return std::unexpected(no_press_sentence(*label));
  if (it->second.argv.empty()) return std::unexpected("'" + *label + "' cannot be installed from here any more");
  // Returns a copy made under the lock, so a later sweep cannot pull the line away from the
  // caller.
  return it->second.argv;
}

Result<std::optional<AgentLog>, std::string> claim_ticket(std::string_view profile) {
  auto parsed = parse_ticket_profile(profile);
  if (!parsed) return std::unexpected(no_press_sentence("this tab"));
  const std::string label = label_of(parsed->first).value_or("this");
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.by_nonce.find(parsed->second);
  // The check for `started` and the marking below happen under one lock, so of two tabs claiming
  // the same profile at once only one succeeds. The age test matches the 60-second lifetime: 59
  // passes, 60 does not.
  if (it == reg.by_nonce.end() || it->second.name != parsed->first || it->second.started ||
      age_secs(it->second) > kUnstartedSecs - 1)
    return std::unexpected(no_press_sentence(label));
  it->second.started = true;
  // Restarts the age, so that a ticket claimed 50 seconds after the press still gets its full
  // 86,400 seconds.
  it->second.since_ms = clock::monotonic_ms();
  return it->second.agent_log;
}

std::string echo_line(const std::vector<std::string>& argv) {
  // Escape codes turn bold on and off again around the line; the carriage return puts the
  // program's output back at the first column.
  return "\x1b[1m$ " + render_command(argv) + "\x1b[0m\r\n";
}

void forget_tickets() {
  auto& reg = registry();
  std::lock_guard lk(reg.mu);
  reg.by_nonce.clear();
}

}  // namespace rez::shell_install
