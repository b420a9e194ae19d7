/*
 * Carries out the daemon's service actions, such as start, stop and enable, and builds the
 * environment the daemon runs in. An action first condenses the status document into flags and
 * looks for a usable node, then takes one of two routes: systemctl where there is a systemd user
 * session, otherwise a child process held by the host. Starts and restarts then poll the health
 * endpoint before they report. A refusal or failure returns early as an ActionError, while success
 * carries a message and a freshly read status.
 */
#include <chrono>

#include "orchestration/engine_node/engine_node.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "kg/supervisor/supervisor.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::zuzaro_service {

namespace fs = std::filesystem;

namespace {

// A snapshot of the status document taken before the action. It is not updated while the action
// runs, so code after a start or stop must not rely on it for the new state.
struct Flags {
  bool systemd = false, installed = false, unit_present = false, answering = false, enabled = false;
  std::optional<std::string> node_problem;
  std::optional<fs::path> unit_path;
};

// Looks one level deep when b is empty, otherwise two. A missing key, a non-object on the way or a
// value that is not a boolean all count as false: {"tools":{"installed":"true"}} gives false,
// since the value is text.
bool true_at_actions(const json::Value& v, std::string_view a, std::string_view b = {}) {
  const json::Value* x = v.is_object() ? v.as_object().find(a) : nullptr;
  if (x && !b.empty()) x = x->is_object() ? x->as_object().find(b) : nullptr;
  return x && x->is_bool() && *x->get_bool();
}

// Gives null when either key is missing or the value is not text. Callers copy the string at once,
// because the document it came from may be a temporary.
const std::string* text_at_actions(const json::Value& v, std::string_view a, std::string_view b) {
  const json::Value* x = v.is_object() ? v.as_object().find(a) : nullptr;
  x = x && x->is_object() ? x->as_object().find(b) : nullptr;
  return x ? x->get_string() : nullptr;
}

// The document must be an object, as the mode is looked up without a check. Everything is copied
// out, so the flags outlive it.
Flags flags_of(const json::Value& st) {
  Flags f;
  const json::Value* mode = st.as_object().find("mode");
  f.systemd = mode && mode->get_string() && *mode->get_string() == "systemd";
  f.installed = true_at_actions(st, "tools", "installed");
  if (const auto* p = text_at_actions(st, "node", "problem")) f.node_problem = *p;
  f.unit_present = true_at_actions(st, "unitFile", "present");
  if (const auto* p = text_at_actions(st, "unitFile", "path")) f.unit_path = fs::path(*p);
  f.answering = true_at_actions(st, "answering");
  f.enabled = true_at_actions(st, "enabled");
  return f;
}

// Status codes follow HTTP: 400 when something the action needs is absent, 409 when the daemon's
// or service's present state forbids it, 500 when the spawn itself fails.
ActionError refusal_actions(std::uint16_t status, std::string message) { return ActionError{status, std::move(message)}; }

// Tools and a usable node, or why not.
Result<NodeInstall, ActionError> precondition(const Flags& f, const std::optional<NodeInstall>& node,
                                              std::string_view verb) {
  // The tools are checked before the node, so with both absent the user reads about the tools
  // first. The verb lands inside the sentence: "start" gives "there is nothing to start".
  if (!f.installed)
    return std::unexpected(refusal_actions(
        400, "The agent tools are not installed, so there is nothing to " + std::string(verb) + ". Install them first."));
  // A node that was found but is too old also arrives here as empty, because run_action resets it.
  // The status document's own explanation is preferred over the general one.
  if (!node)
    return std::unexpected(
        refusal_actions(400, f.node_problem ? *f.node_problem : std::string("No node of 22.19 or newer was found.")));
  return *node;
}

// Passing the node's own folder puts it first on the daemon's PATH, so a plain "node" run by the
// daemon resolves to the same installation.
Status spawn_process(const ZuzaroSettings& s, ZuzaroHost& host, const NodeInstall& node) {
  return host.spawn_daemon(node.path, daemon_script(s), daemon_env(s, node.path.parent_path()), started_log_path(s));
}

// Writes the unit if needed, enables and starts it, then waits for an answer. An existing unit
// file is left as it is unless overwrite is set.
Result<std::string, ActionError> start_systemd(const ZuzaroSettings& s, ZuzaroHost& host, const Flags& f,
                                               const NodeInstall& node, bool overwrite) {
  std::string wrote;
  if (!f.unit_present || overwrite) {
    auto w = write_unit(s, host, node.path, overwrite, f.unit_path);
    if (!w) return std::unexpected(w.error());
    wrote = *w;
  }
  (void)systemctl_user(host, {"reset-failed", s.unit});
  // With --now, enable also starts the unit, so a successful Start leaves it set to come up at
  // sign-in too. The reset-failed before it clears a failed state and the start-limit count, which
  // could otherwise make systemd refuse the start; its result is ignored because the unit may have
  // nothing to reset.
  if (auto r = run_systemctl(host, {"enable", "--now", s.unit}, "systemctl enable --now"); !r)
    return std::unexpected(r.error());
  const bool answers = wait_answering(s, host, host.start_wait());
  auto started = start_outcome(s, host, answers, "Started");
  if (!started) return std::unexpected(started.error());
  // When no unit was written, the joined text begins with a space, which the trim removes.
  return std::string(text::trim(wrote + " " + *started));
}

}  // namespace

// Polls until the health reply names the service rez-zuzaro; another program answering on the same
// port does not count. The deadline is checked after a probe, so even a zero timeout gets one
// look. With a timeout of 1000 ms and instant replies, probes fall at about 0, 300, 600, 900 and
// 1200 ms, so the wait can run past the timeout by a pause and a probe.
bool wait_answering(const ZuzaroSettings& s, ZuzaroHost& host, std::chrono::milliseconds timeout) {
  const std::int64_t deadline = clock::monotonic_ms() + timeout.count();
  for (;;) {
    auto h = host.probe_health(zuzaro_port(s));
    if (h && h->is_object())
      if (const json::Value* svc = h->as_object().find("service"); svc && svc->get_string() &&
                                                                   *svc->get_string() == "rez-zuzaro")
        return true;
    if (clock::monotonic_ms() >= deadline) return false;
    host.sleep(std::chrono::milliseconds(300));
  }
}

// The host's spawn clears the inherited environment, so for a child daemon this list is all it
// sees. A variable it needs must be added here.
std::vector<std::pair<std::string, std::string>> daemon_env(const ZuzaroSettings& s,
                                                            const std::optional<fs::path>& node_dir) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("HOME", s.home.string());
  std::string path;
  // Skips empty parts, since an empty PATH element means the current directory on POSIX systems.
  auto add = [&](const std::string& dir) {
    if (dir.empty()) return;
    if (!path.empty()) path.push_back(':');
    path += dir;
  };
  // Earlier folders win a lookup. With node in /opt/n/bin and home /home/u, PATH begins
  // /opt/n/bin:/home/u/.local/bin, followed by the engine's node path and this process's own PATH.
  if (node_dir) add(node_dir->string());
  add((s.home / ".local/bin").string());
  add(engine_node::node_path());
  if (auto own = env::raw("PATH")) add(*own);
  env.emplace_back("PATH", path);
  env.emplace_back("REZ_AGENTS_ROOT", s.agents_root.string());
  env.emplace_back("REZ_API", "http://127.0.0.1:" + std::to_string(s.api_port) + "/api");
  // The daemon calls back with the terminal credential, never the machine token.
  env.emplace_back("REZ_API_TOKEN", machine_token::terminal_credential());
  if (s.zuzaro_port) env.emplace_back("REZ_ZUZARO_PORT", std::to_string(*s.zuzaro_port));
  if (s.config_home) env.emplace_back("XDG_CONFIG_HOME", s.config_home->string());
  env.emplace_back("DOZ_IRODAZ_DIR", s.zavava_dir.string());
  // Passed through only when set here; an unset name is left out rather than sent as an empty
  // value.
  static constexpr const char* kPassed[] = {
      "USER",         "LOGNAME",      "LANG",         "LC_ALL",      "XDG_RUNTIME_DIR",
      "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR",     "SystemRoot",  "SYSTEMDRIVE",
      "WINDIR",       "USERPROFILE",  "HOMEDRIVE",    "HOMEPATH",    "APPDATA",
      "LOCALAPPDATA", "TEMP",         "TMP",          "COMSPEC",     "PATHEXT",
      "USERNAME",     "COMPUTERNAME", "PROGRAMDATA",  "ALLUSERSPROFILE", "PROGRAMFILES",
      "ProgramFiles(x86)", "ProgramW6432", "PROCESSOR_ARCHITECTURE", "OS", "CLAUDE_CODE_GIT_BASH_PATH",
  };
  for (const char* name : kPassed)
    if (auto v = env::raw(name)) env.emplace_back(name, *v);
  return env;
}

Result<ActionOutcome, ActionError> run_action(const ZuzaroSettings& s, ZuzaroHost& host, Action action,
                                              bool overwrite) {
  const Flags f = flags_of(status(s, host));
  std::optional<NodeInstall> node = host.find_node();
  // Dropping an old node here lets each case treat "too old" and "not found" alike through
  // precondition.
  if (node && !is_recent_enough(node->version)) node.reset();
  std::string message;
  switch (action) {
    case Action::Install: {
      if (!f.systemd)
        return std::unexpected(refusal_actions(
            400, "This computer has no systemd user session, so there is no unit to install: Start runs the daemon as "
                 "a child of REZ."));
      auto n = precondition(f, node, "install a service for");
      if (!n) return std::unexpected(n.error());
      auto w = write_unit(s, host, n->path, overwrite, f.unit_path);
      if (!w) return std::unexpected(w.error());
      message = *w;
      // Installed: the supervisor keeps it running from now on.
      supervisor::watch("zuzaro");
      break;
    }
    case Action::Start: {
      auto n = precondition(f, node, "start");
      if (!n) return std::unexpected(n.error());
      if (f.systemd) {
        auto m = start_systemd(s, host, f, *n, overwrite);
        if (!m) return std::unexpected(m.error());
        message = *m;
        break;
      }
      // Both tests are needed: a child that is still starting does not answer yet, and a daemon
      // started elsewhere answers without being our child.
      if (host.child_pid() || f.answering) return std::unexpected(refusal_actions(409, "The daemon is already running."));
      if (auto sp = spawn_process(s, host, *n); !sp) return std::unexpected(refusal_actions(500, sp.error().message));
      // Here the daemon is the service's child and ends with it.
      auto m = start_outcome(s, host, wait_answering(s, host, host.start_wait()), "Started");
      if (!m) return std::unexpected(m.error());
      message = *m;
      break;
    }
    case Action::Restart: {
      auto n = precondition(f, node, "restart");
      if (!n) return std::unexpected(n.error());
      if (f.systemd) {
        // With no unit to restart, Restart becomes a first start: it writes the unit, enables it
        // and reports "Started".
        if (!f.unit_present) {
          auto m = start_systemd(s, host, f, *n, overwrite);
          if (!m) return std::unexpected(m.error());
          message = *m;
          break;
        }
        (void)systemctl_user(host, {"reset-failed", s.unit});
        if (auto r = run_systemctl(host, {"restart", s.unit}, "systemctl restart"); !r) return std::unexpected(r.error());
      } else {
        // Only a daemon that answers without being our child is refused. If nothing is running,
        // Restart goes on: the stop finds nothing, its result is ignored, and a new child is
        // spawned.
        if (f.answering && !host.child_pid())
          return std::unexpected(refusal_actions(
              409, "This daemon was not started by REZ, so REZ cannot restart it. Restart it where you started it."));
        (void)stop_daemon(s, host);
        host.sleep(std::chrono::milliseconds(500));
        if (auto sp = spawn_process(s, host, *n); !sp) return std::unexpected(refusal_actions(500, sp.error().message));
      }
      auto m = start_outcome(s, host, wait_answering(s, host, host.start_wait()), "Restarted");
      if (!m) return std::unexpected(m.error());
      message = *m;
      break;
    }
    case Action::Stop: {
      if (f.systemd) {
        if (!f.unit_present)
          return std::unexpected(refusal_actions(
              409, "There is no service to stop. If you started rez-zuzaro yourself, stop it where you started it."));
        // Stopping does not disable the unit, so the message warns when it is still enabled.
        if (auto r = run_systemctl(host, {"stop", s.unit}, "systemctl stop"); !r) return std::unexpected(r.error());
        message = f.enabled ? "Stopped. It starts again when you sign in; turn that off if you do not want it."
                            : "Stopped.";
        break;
      }
      // False means that no shutdown request was accepted and there was no running child to end.
      if (!stop_daemon(s, host))
        return std::unexpected(refusal_actions(
            409, "REZ did not start this daemon, so it cannot stop it. Stop it where you started it."));
      message = "Stopped.";
      break;
    }
    case Action::Enable:
    case Action::Disable: {
      if (!f.systemd)
        return std::unexpected(refusal_actions(
            400, "This computer has no systemd user session, so the daemon cannot start by itself: it only runs while "
                 "REZ does."));
      if (!f.unit_present)
        return std::unexpected(refusal_actions(409, "There is no service yet. Press Start (or Install) first."));
      // Neither branch passes --now, so only the sign-in behaviour changes and the daemon's
      // running state stays as it was.
      const bool on = action == Action::Enable;
      if (auto r = run_systemctl(host, {on ? "enable" : "disable", s.unit}, on ? "systemctl enable" : "systemctl disable");
          !r)
        return std::unexpected(r.error());
      message = on ? "It will start when you sign in."
                   : "It will not start by itself any more. A running daemon is left running; use Stop to end it.";
      break;
    }
    case Action::InstallTools:
      return std::unexpected(
          refusal_actions(400, "The agent tools come with the setup script. In a terminal run: " + setup_command()));
  }
  // Status is read again here so that the caller sees the state after the action, not the snapshot
  // it began with.
  return ActionOutcome{std::move(message), status(s, host)};
}

}  // namespace rez::zuzaro_service
