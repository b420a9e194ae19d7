// What the code-graph service of a projects folder is doing: the health
// answer read, the pid file checked, the unit found, and the status record.
#include <system_error>

#include "base/text/text.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(std::string(key)) : nullptr;
}

struct Systemd {
  bool available = false;
  std::string reason;
};

Systemd systemd_session(const ZavavaPaths& p, ZavavaHost& host) {
  if (p.windows) return {false, "this computer does not use systemd"};
  auto r = host.run("systemctl", {"--user", "show-environment"});
  if (r && r->code == 0) return {true, "the systemd user session answers"};
  return {false, "this computer has no systemd user session (systemctl --user show-environment failed)"};
}

std::optional<fs::path> find_unit(const ZavavaPaths& p) {
  std::error_code ec;
  if (fs::exists(p.user_unit_dir / p.unit_name, ec)) return p.user_unit_dir / p.unit_name;
  for (const auto& dir : p.system_unit_dirs)
    if (fs::exists(dir / p.unit_name, ec)) return dir / p.unit_name;
  return std::nullopt;
}

user_service::UnitState unit_state(const ZavavaPaths& p, ZavavaHost& host) {
  return user_service::unit_state(host.run("systemctl", user_service::unit_state_args(p.unit_name)));
}

}  // namespace

bool is_zavava_health(const json::Value& answer) {
  const auto* service = member(answer, "service");
  const auto* ok = member(answer, "ok");
  return service && service->is_string() && service->as_string() == "doz-irodaz" && ok && ok->is_bool() &&
         ok->as_bool();
}

std::optional<std::string> other_root(const ZavavaPaths& p, const json::Value& answer) {
  const auto* root = member(answer, "root");
  if (!root || !root->is_string()) return std::nullopt;
  if (same_root(root->as_string(), p.root.string(), true)) return std::nullopt;
  return root->as_string();
}

bool serves_this_root(const ZavavaPaths& p, const json::Value& answer) {
  return is_zavava_health(answer) && !other_root(p, answer);
}

Status check_pid(std::uint64_t pid) {
  if (pid >= 2 && pid < 2147483648ULL) return {};
  return fail(std::to_string(pid) + " is not a process id to signal");
}

Result<std::optional<pid_t>> pid_of(const ZavavaPaths& p, const std::optional<json::Value>& health) {
  std::error_code ec;
  if (!fs::exists(p.pid_file(), ec)) return std::optional<pid_t>{};
  auto text_read = read_text(p.pid_file());
  std::string_view t = text_read ? text::trim(*text_read) : std::string_view{};
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t n = 0;
  bool digits = !t.empty() && t.size() <= 19;
  for (char c : t) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!digits) return fail(p.pid_file().string() + " does not hold a process id");
  if (auto ok = check_pid(n); !ok) return std::unexpected(ok.error());
  if (health) {
    const auto* said = member(*health, "pid");
    std::uint64_t other = 0;
    if (said && said->get_u64(other) && other != n)
      return fail("the pid file says " + std::to_string(n) + " and /health says " + std::to_string(other) +
                  ": not signalling either");
  }
  return std::optional<pid_t>(static_cast<pid_t>(n));
}

json::Value status(const ZavavaPaths& p, ZavavaHost& host) {
  std::error_code ec;
  const bool present = fs::is_regular_file(p.installed, ec);

  const auto unit = find_unit(p);
  bool managed = false, stale = false;
  if (unit) {
    auto text_read = read_text(*unit);
    managed = text_read && text_read->find(kUnitMarker) != std::string::npos;
    if (managed) {
      auto rendered = render_unit(p);
      stale = !rendered || *rendered != *text_read;
    }
  }

  const std::uint16_t port = p.port();
  const auto health = host.health(port);
  std::optional<std::string> other;
  if (health && is_zavava_health(*health)) other = other_root(p, *health);
  const bool answering = health && serves_this_root(p, *health);
  auto pid = pid_of(p, answering ? health : std::nullopt);

  const Systemd systemd = systemd_session(p, host);
  const user_service::UnitState state = systemd.available ? unit_state(p, host) : user_service::UnitState{};
  const bool systemd_mode = systemd.available && unit.has_value();

  json::Array problems;
  if (other)
    problems.push_back(json::Value("Another projects folder's graph daemon answers on 127.0.0.1:" +
                                   std::to_string(port) + " (" + *other + "); this app's projects are in " +
                                   p.root.string() + ". Start runs one for this folder on a free port."));
  if (answering && !pid)
    problems.push_back(json::Value("The daemon's pid file cannot be used to stop it: " + pid.error().message));
  if (health && !is_zavava_health(*health))
    problems.push_back(json::Value("Something else answers on 127.0.0.1:" + std::to_string(port) +
                                   ": it is not doz-irodaz. Free the port or set DOZ_IRODAZ_PORT."));
  if (p.windows)
    problems.push_back(json::Value(std::string(
        "On Windows the daemon runs as a detached process: REZ starts it again if it crashes while REZ runs.")));
  else if (!systemd.available)
    problems.push_back(json::Value(std::string("There is no systemd user session, so the daemon runs as a detached "
                                               "process: REZ starts it again if it crashes while REZ runs.")));

  json::Object binary;
  binary.push_back("present", present);
  binary.push_back("path", p.installed.string());
  binary.push_back("bundled", p.bundled ? json::Value(p.bundled->string()) : json::Value(nullptr));
  binary.push_back("canInstall", p.bundled.has_value());
  json::Object sd;
  sd.push_back("available", systemd.available);
  sd.push_back("reason", systemd.reason);
  json::Object unit_file;
  unit_file.push_back("present", unit.has_value());
  unit_file.push_back("path", unit ? json::Value(unit->string()) : json::Value(nullptr));
  unit_file.push_back("managedByRez", managed);
  unit_file.push_back("stale", stale);
  json::Object commands;
  std::string unit_short = p.unit_name;
  if (unit_short.ends_with(".service")) unit_short.resize(unit_short.size() - 8);
  commands.push_back("logs", p.windows ? "Get-Content -Wait \"" + p.log_file().string() + "\""
                                       : "journalctl --user -fu " + unit_short);
  commands.push_back("run", "doz-irodaz --root " + p.root.string());

  json::Object o;
  o.push_back("unit", p.unit_name);
  o.push_back("mode", systemd_mode ? "systemd" : "process");
  o.push_back("root", p.root.string());
  o.push_back("binary", json::Value(std::move(binary)));
  o.push_back("systemd", json::Value(std::move(sd)));
  o.push_back("unitFile", json::Value(std::move(unit_file)));
  o.push_back("enabled", state.enabled);
  o.push_back("active", state.active);
  o.push_back("answering", answering);
  o.push_back("otherRoot", other ? json::Value(*other) : json::Value(nullptr));
  o.push_back("port", static_cast<std::uint64_t>(port));
  o.push_back("pid", answering && pid && *pid ? json::Value(static_cast<std::int64_t>(**pid)) : json::Value(nullptr));
  o.push_back("health", answering ? *health : json::Value(nullptr));
  o.push_back("next", answering ? "none" : present ? "start" : "installBinary");
  o.push_back("problems", json::Value(std::move(problems)));
  o.push_back("commands", json::Value(std::move(commands)));
  return json::Value(std::move(o));
}

}  // namespace rez::zavava_service
