#include "terminals/terminal_scope/routes.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::terminal_scope {
namespace {

std::optional<MemoryLimit> override_limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_limit(*text);
  if (!parsed) return std::nullopt;  // an override that is not a size leaves the setting
  return *parsed;
}

// Terminals to open once without a scope (their scoped start failed), by
// the description their wrapper is asked for.
std::mutex unscoped_mu;
std::set<std::string> unscoped_once;

bool take_unscoped(const std::string& description) {
  std::lock_guard lk(unscoped_mu);
  return unscoped_once.erase(description) > 0;
}

pty::Wrapped wrap(const std::vector<std::string>& argv, const std::string& description,
                  const std::optional<pty::ScopeOverride>& ov) {
  if (argv.empty() || take_unscoped(description)) return {argv, false};
  std::optional<Overrides> o;
  if (ov) o = Overrides{override_limit(ov->high), override_limit(ov->max), false};
  auto c = scoped_terminal_command(argv.front(), {argv.begin() + 1, argv.end()}, description, o);
  pty::Wrapped w;
  w.scoped = c.scoped;
  w.argv.push_back(std::move(c.program));
  w.argv.insert(w.argv.end(), c.args.begin(), c.args.end());
  return w;
}

// A scoped terminal that ended at once: when its output shows the scope
// itself could not be made, the failure is recorded and the terminal runs
// its program without a scope — a seat in its place (the terminal layer
// starts it again there), any other terminal opened once more under its id;
// otherwise the machine is probed again.
bool ended_early(const std::string& id, int code, const std::string& output) {
  // The screen opens with the service's own notice of hidden variables; the
  // program's output starts after it.
  std::string_view printed = output;
  if (const auto start = printed.find_first_not_of(" \r\n");
      start != std::string_view::npos && printed.substr(start).starts_with("REZ hid ")) {
    const auto nl = printed.find('\n', start);
    printed = nl == std::string_view::npos ? std::string_view{} : printed.substr(nl + 1);
  }
  auto line = scope_failure_line(printed);
  if (!line) {
    scope_ended_early(code);
    return false;
  }
  note_scope_failure(*line);
  if (auto info = pty::terminal_info(id); info && info->seat) return true;
  {
    std::lock_guard lk(unscoped_mu);
    unscoped_once.insert("REZ terminal " + id);  // a probe may find scopes working again meanwhile
  }
  // Reopened once the old run's exit is recorded, off its wait thread.
  pty::watch_exit(id, [id](std::int32_t) {
    runtime::spawn_blocking([id] {
      if (auto again = pty::restart_terminal(id); !again)
        logs::warn("terminal-scope", "terminal " + id + " could not be opened again without a scope: " + again.error());
    });
  });
  return true;
}

std::optional<std::string> own_cgroup_text() {
  std::ifstream in("/proc/self/cgroup", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

http::Response memory(api::Context&) {
  const auto settings = terminal_settings();
  const Availability avail = settings.scope_on ? availability() : Availability{};
  const auto rules = env_rules();
  auto report = memory_report(settings, avail, rules.keep, rules.strip, stripped_names(rules), own_cgroup_text());
  return http::Response::json_text(200, json::write(report));
}

}  // namespace

void install_terminal_scopes() {
  static std::once_flag once;
  std::call_once(once, [] {
    pty::set_command_wrapper(&wrap);
    pty::set_scope_failure_hooks([](const std::string& cause) { note_scope_failure(cause); }, &ended_early);
  });
}

void router(api::Routes& routes) {
  install_terminal_scopes();
  routes.get("/api/terminal/memory", &memory);
}

}  // namespace rez::terminal_scope
