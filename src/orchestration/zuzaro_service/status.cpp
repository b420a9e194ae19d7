#include <mutex>

#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "base/env/env.hpp"
#include "base/json_file/json_file.hpp"
#include "base/json_file/jsonl.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::zuzaro_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNodeSite = "https://nodejs.org";
constexpr std::string_view kSetupCommand = "curl -fsSL https://get.mossgate.dev/rez/setup.sh | sh";

struct InstallJob {
  std::mutex m;
  std::string state = "idle";
  std::vector<std::string> log;
  std::optional<std::string> error;
  bool unreported = false;
};
InstallJob& install_job() {
  static InstallJob j;
  return j;
}

std::optional<std::string> read_trimmed_status(const fs::path& p) {
  auto t = json_file::read_text(p);
  if (!t || !*t) return std::nullopt;
  std::string v(text::trim(**t));
  if (v.empty()) return std::nullopt;
  return v;
}

bool exists_status(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool inside_status(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::string setup_command() {
  if (auto v = env::raw("REZ_SETUP_COMMAND"); v && !text::trim(*v).empty()) return *v;
  return std::string(kSetupCommand);
}

json::Value install_job_snapshot() {
  auto& j = install_job();
  std::lock_guard lk(j.m);
  json::Array log;
  for (const auto& l : j.log) log.push_back(json::Value(l));
  json::Object o;
  o.push_back("state", j.state.empty() ? std::string("idle") : j.state);
  o.push_back("log", json::Value(std::move(log)));
  o.push_back("error", j.error ? json::Value(*j.error) : json::Value(nullptr));
  return json::Value(std::move(o));
}

SessionKind systemd_session(ZuzaroHost& host) {
  auto r = host.run("systemctl", {"--user", "show-environment"}, std::chrono::seconds(5));
  if (r && r->code == 0) return {true, "the systemd user session answers"};
  return {false, "no systemd user session (systemctl --user show-environment failed)"};
}

json::Value status(const ZuzaroSettings& s, ZuzaroHost& host) {
  // Tools: the script and the unit's program, both.
  const fs::path script = daemon_script(s);
  const bool has_script = exists_status(script);
  const bool has_program = exists_status(unit_program(s));
  const bool installed = has_script && has_program;
  {
    auto& j = install_job();
    std::lock_guard lk(j.m);
    if (has_script && j.state == "failed" && !j.unreported) {
      j.state = "idle";
      j.log.clear();
      j.error.reset();
    }
  }
  const auto version = read_trimmed_status(s.tools_dir / ".version");

  // Node.
  const auto node = host.find_node();
  std::optional<std::string> node_problem;
  bool node_ok = false;
  if (!node)
    node_problem = "No node was found. The agent daemon needs Node " + std::string(kNodeMinimum) +
                   " or newer: install it (" + std::string(kNodeSite) +
                   ", or `nvm install 24`) and make it your default.";
  else if (is_recent_enough(node->version))
    node_ok = true;
  else
    node_problem = "The newest node found (" + node->path.string() + ") is " + node->version +
                   "; the agent daemon needs " + std::string(kNodeMinimum) + " or newer. Install one (`nvm install 24`).";

  // systemd.
  const SessionKind session = systemd_session(host);
  const user_service::UnitState state =
      session.available
          ? user_service::unit_state(host.run("systemctl", user_service::unit_state_args(s.unit), std::chrono::seconds(5)))
          : user_service::UnitState{};

  // The unit file.
  std::optional<fs::path> unit_file;
  if (exists_status(user_unit_path(s))) unit_file = user_unit_path(s);
  else
    for (const auto& dir : s.system_unit_dirs)
      if (exists_status(dir / s.unit)) {
        unit_file = dir / s.unit;
        break;
      }
  json::Object unit;
  unit.push_back("present", unit_file.has_value());
  unit.push_back("path", unit_file ? json::Value(unit_file->string()) : json::Value(nullptr));
  if (unit_file) {
    bool system = false;
    for (const auto& dir : s.system_unit_dirs) system |= inside_status(*unit_file, dir);
    for (const char* top : {"/usr", "/etc", "/lib"}) system |= inside_status(*unit_file, top);
    unit.push_back("scope", system ? "system" : "user");
    auto text = json_file::read_text(*unit_file);
    unit.push_back("managedByRez", text && *text && (*text)->find(kManagedHeader) != std::string::npos);
  } else {
    unit.push_back("scope", json::Value(nullptr));
    unit.push_back("managedByRez", false);
  }

  // Health and the own child.
  const std::uint16_t port = zuzaro_port(s);
  const auto health = host.probe_health(port);
  const bool answering = health && health->is_object() && health->as_object().find("service") &&
                         health->as_object().find("service")->get_string() &&
                         *health->as_object().find("service")->get_string() == "rez-zuzaro" &&
                         health->as_object().find("ok") && health->as_object().find("ok")->is_bool() &&
                         *health->as_object().find("ok")->get_bool();
  const bool own_alive = host.child_pid().has_value();
  const auto up = own_alive ? host.child_uptime() : std::nullopt;

  std::string next;
  if (answering) next = "none";
  else if (own_alive && !node_problem && installed) next = up && *up < 20 ? "starting" : "restart";
  else if (installed && node_problem) next = "fixNode";
  else if (installed && session.available && !unit_file) next = "install";
  else if (installed) next = "start";
  else next = "installTools";

  json::Array problems;
  if (health && !answering)
    problems.push_back(json::Value("Something else answers on 127.0.0.1:" + std::to_string(port) +
                                   ": it is not rez-zuzaro. Free the port or set REZ_ZUZARO_PORT."));
  if (has_script && !has_program)
    problems.push_back(json::Value(
        std::string("The agent tools are incomplete: ~/.local/bin/rez-zuzaro is missing. Install the tools again.")));
  if (installed && node_problem) problems.push_back(json::Value(*node_problem));
  if (!answering && !session.available)
    problems.push_back(json::Value(std::string(
        "This computer has no systemd user session: Rez starts the daemon when you press Start, and it runs while Rez "
        "does.")));

  json::Object tools;
  tools.push_back("installed", installed);
  tools.push_back("path", installed ? json::Value(script.string()) : json::Value(nullptr));
  tools.push_back("version", version ? json::Value(*version) : json::Value(nullptr));
  tools.push_back("install", install_job_snapshot());
  json::Object node_o;
  node_o.push_back("ok", node_ok);
  node_o.push_back("path", node ? json::Value(node->path.string()) : json::Value(nullptr));
  node_o.push_back("version", node ? json::Value(node->version) : json::Value(nullptr));
  node_o.push_back("minimum", std::string(kNodeMinimum));
  node_o.push_back("problem", node_problem ? json::Value(*node_problem) : json::Value(nullptr));
  json::Object systemd;
  systemd.push_back("available", session.available);
  systemd.push_back("reason", session.reason);
  json::Object commands;
  commands.push_back("logs", session.available ? "journalctl --user -u " + s.unit + " -f"
                                               : "tail -f \"" + started_log_path(s).string() + "\"");
  commands.push_back("run", "rez-zuzaro");
  commands.push_back("installTools", setup_command());

  json::Object o;
  o.push_back("supported", true);
  o.push_back("unit", s.unit);
  o.push_back("mode", session.available ? "systemd" : "process");
  o.push_back("tools", json::Value(std::move(tools)));
  o.push_back("node", json::Value(std::move(node_o)));
  o.push_back("systemd", json::Value(std::move(systemd)));
  o.push_back("unitFile", json::Value(std::move(unit)));
  o.push_back("enabled", state.enabled);
  o.push_back("active", state.active);
  o.push_back("running", answering || own_alive);
  o.push_back("answering", answering);
  o.push_back("supervised", own_alive);
  o.push_back("port", json::Value(static_cast<unsigned long long>(port)));
  o.push_back("upSecs", up ? json::Value(static_cast<unsigned long long>(*up)) : json::Value(nullptr));
  o.push_back("health", answering ? *health : json::Value(nullptr));
  o.push_back("next", next);
  o.push_back("problems", json::Value(std::move(problems)));
  o.push_back("commands", json::Value(std::move(commands)));
  return json::Value(std::move(o));
}

void refresh_unit_at_start(const fs::path& projects_root) {
  auto s = settings_from_env(projects_root);
  if (!s) {
    rez::logs::warn("zavava", "the agent unit was not looked at: " + s.error().message);
    return;
  }
  const RefreshOutcome r = refresh_zavava_dir(*s, machine_host());
  switch (r.kind) {
    case RefreshOutcome::Kind::Error: rez::logs::warn("zavava", "the agent unit could not be refreshed: " + r.text); break;
    case RefreshOutcome::Kind::Note: rez::logs::info_with_details("zavava", "the agent unit: " + r.text); break;
    case RefreshOutcome::Kind::Refreshed:
      rez::logs::info_with_details("zavava", std::string("the agent unit now tells rez-zuzaro where the graph daemon is") +
                                            (r.restarted ? " (rez-zuzaro restarted to read it)" : ""));
      break;
    default: break;
  }
}

json::Value logs(const ZuzaroSettings& s, ZuzaroHost& host, std::uint64_t lines) {
  const std::uint64_t n = std::clamp<std::uint64_t>(lines, 1, 500);
  std::string source = "journal", text;
  std::optional<std::string> note;
  auto r = host.run("journalctl", {"--user", "-u", s.unit, "-n", std::to_string(n), "--no-pager", "-o", "short-iso"});
  if (!r)
    note = r.error().message;
  else if (r->code != 0) note = failure_reason(*r);
  else text = r->out;
  if (text::trim(text).empty() || text.find("-- No entries --") != std::string::npos) {
    auto file = json_file::read_text(started_log_path(s));
    if (file && *file) {
      source = "file";
      const auto tail = jsonl::tail_lines(started_log_path(s), n);
      text.clear();
      for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i) text.push_back('\n');
        text += tail[i];
      }
    }
  }
  json::Array out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(json::Value(std::string(line)));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  json::Object o;
  o.push_back("source", source);
  const bool empty = out.empty();
  o.push_back("lines", json::Value(std::move(out)));
  o.push_back("note", empty && note ? json::Value(*note) : json::Value(nullptr));
  return json::Value(std::move(o));
}

}  // namespace rez::zuzaro_service
