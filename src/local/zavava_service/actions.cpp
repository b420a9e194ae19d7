// Starting, waiting for and stopping the code-graph service, the five
// actions on it, and the keep-up that installs, upgrades and starts it.
#include <mutex>
#include <system_error>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "service/logs/logs.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> start_environment(const ZavavaPaths& p) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("HOME", p.home.string());
  out.emplace_back("REZ_PROJECTS_DIR", p.root.string());
  if (p.port_override) out.emplace_back("DOZ_IRODAZ_PORT", std::to_string(*p.port_override));
  for (const char* name : {"PATH", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "USERPROFILE",
                           "APPDATA", "LOCALAPPDATA", "SystemRoot", "XDG_RUNTIME_DIR"})
    if (auto v = env::text(name)) out.emplace_back(name, *v);
  return out;
}

Result<pid_t> start_process(const ZavavaPaths& p, ZavavaHost& host) {
  std::error_code ec;
  fs::create_directories(p.log_file().parent_path(), ec);
  return host.spawn_detached(p.installed, {"--root", p.root.string()}, start_environment(p), p.log_file());
}

bool wait_until_answers(const ZavavaPaths& p, ZavavaHost& host, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto h = host.health(p.port()); h && serves_this_root(p, *h)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    host.sleep(std::chrono::milliseconds(300));
  }
}

namespace {

// Up to 50 looks 100 ms apart: whether `gone` came true.
template <class F>
bool within_five_seconds(ZavavaHost& host, F gone) {
  for (int i = 0; i < 50; ++i) {
    if (gone()) return true;
    host.sleep(std::chrono::milliseconds(100));
  }
  return gone();
}

Status forced_end(ZavavaHost& host, pid_t pid) {
  if (auto t = host.terminate(pid); !t) {
    if (host.is_alive(pid)) return t;
    return {};
  }
  if (within_five_seconds(host, [&] { return !host.is_alive(pid); })) return {};
  return fail("The graph daemon (process " + std::to_string(pid) +
              ") is still running after it was told to stop and then ended.");
}

}  // namespace

Status stop_process(const ZavavaPaths& p, ZavavaHost& host, pid_t pid) {
  if (!p.windows) return forced_end(host, pid);
  std::error_code ec;
  auto token = read_text(p.token_file());
  std::string t = token ? std::string(text::trim(*token)) : std::string();
  if (!t.empty() && host.request_shutdown(p.port(), t)) {
    const bool let_go = within_five_seconds(host, [&] { return !fs::exists(p.pid_file(), ec) || !host.is_alive(pid); });
    if (let_go && within_five_seconds(host, [&] { return !host.is_alive(pid); })) return {};
  }
  return forced_end(host, pid);
}

std::string started_message(const ZavavaPaths& p, bool answered, std::string_view word) {
  if (answered) return std::string(word) + "; it answers on 127.0.0.1:" + std::to_string(p.port()) + ".";
  return std::string(word) + ", but it does not answer yet. Show the logs if it stays that way.";
}

std::optional<Action> parse_action(std::string_view word) {
  if (word == "install-binary") return Action::InstallBinary;
  if (word == "install") return Action::Install;
  if (word == "start") return Action::Start;
  if (word == "restart") return Action::Restart;
  if (word == "stop") return Action::Stop;
  return std::nullopt;
}

namespace {

bool flag(const json::Value& v, std::string_view key) {
  const auto* m = v.find(std::string(key));
  return m && m->is_bool() && m->as_bool();
}

bool nested_flag(const json::Value& v, std::string_view outer, std::string_view key) {
  const auto* m = v.find(std::string(outer));
  return m && m->is_object() && flag(*m, key);
}

Status systemctl(ZavavaHost& host, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = host.run("systemctl", all);
  std::string label = "systemctl";
  for (const auto& a : args) label += " " + a;
  if (!r) return fail(label + ": " + r.error().message);
  if (r->code != 0)
    return fail(label + ": " + user_service::reason_line(*r).value_or("exit status " + std::to_string(r->code)));
  return {};
}

Result<std::string> write_unit(const ZavavaPaths& p, bool overwrite) {
  const fs::path unit = p.user_unit_dir / p.unit_name;
  std::error_code ec;
  if (fs::exists(unit, ec) && !overwrite) {
    auto text_read = read_text(unit);
    if (!text_read || text_read->find(kUnitMarker) == std::string::npos)
      return fail("The unit " + unit.string() +
                  " is not one REZ wrote: it is left as it is (pass overwrite to replace it with REZ's).");
    if (auto other = unit_projects_folder(unit, p)) return fail(unit_conflict_message(*other, p));
  }
  auto text_rendered = render_unit(p);
  if (!text_rendered) return std::unexpected(text_rendered.error());
  if (auto made = paths::create_dirs(p.user_unit_dir); !made) return std::unexpected(made.error());
  if (auto w = paths::write_atomic(unit, *text_rendered); !w)
    return fail("cannot write " + unit.string() + ": " + w.error().message);
  return unit.string();
}

Result<std::string> run_action(const ZavavaPaths& p, ZavavaHost& host, Action action, bool overwrite,
                               const json::Value& st) {
  const bool answering = flag(st, "answering");
  const bool present = nested_flag(st, "binary", "present");
  const bool systemd_available = nested_flag(st, "systemd", "available");
  const auto* mode = st.find("mode");
  const bool systemd_mode = mode && mode->is_string() && mode->as_string() == "systemd";

  std::optional<pid_t> pid;
  if ((action == Action::Restart || action == Action::Stop) && answering) {
    const auto* h = st.find("health");
    auto read = pid_of(p, h ? std::optional<json::Value>(*h) : std::nullopt);
    if (!read) return std::unexpected(read.error());
    pid = *read;
  }

  if ((action == Action::Install || action == Action::Start || action == Action::Restart) && !present) {
    if (!p.bundled) return fail(not_installed_error(p));
    auto installed = install_binary(p);
    if (!installed) return std::unexpected(installed.error());
    auto again = run_action(p, host, action, overwrite, status(p, host));
    if (!again) return again;
    return *installed + " " + *again;
  }

  switch (action) {
    case Action::InstallBinary: {
      std::error_code ec;
      if (fs::exists(p.installed, ec) && !overwrite)
        return fail("A doz-irodaz is already installed at " + p.installed.string() +
                    ": it is left as it is (pass overwrite to replace it with the copy REZ carries).");
      return install_binary(p);
    }
    case Action::Install: {
      if (!systemd_available)
        return std::string(
            "There is no systemd user session, so there is no unit to install: Start runs the daemon as a detached "
            "process.");
      auto written = write_unit(p, overwrite);
      if (!written) return std::unexpected(written.error());
      if (auto r = systemctl(host, {"daemon-reload"}); !r) return std::unexpected(r.error());
      (void)systemctl(host, {"reset-failed", p.unit_name});
      if (auto r = systemctl(host, {"enable", "--now", p.unit_name}); !r) return std::unexpected(r.error());
      const bool answered = wait_until_answers(p, host, host.start_wait());
      return started_message(p, answered, "Wrote " + *written + " and started it");
    }
    case Action::Start: {
      if (answering) return std::string("The graph daemon is already running.");
      if (systemd_mode) {
        (void)systemctl(host, {"reset-failed", p.unit_name});
        if (auto r = systemctl(host, {"start", p.unit_name}); !r) return std::unexpected(r.error());
        return started_message(p, wait_until_answers(p, host, host.start_wait()), "Started");
      }
      if (auto started = start_process(p, host); !started) return std::unexpected(started.error());
      std::string message = "Started as a detached process, so it keeps running when REZ closes.";
      if (!wait_until_answers(p, host, host.start_wait()))
        message += " It does not answer yet; look at the log if it stays that way.";
      return message;
    }
    case Action::Restart: {
      if (systemd_mode) {
        (void)systemctl(host, {"reset-failed", p.unit_name});
        if (auto r = systemctl(host, {"restart", p.unit_name}); !r) return std::unexpected(r.error());
        return started_message(p, wait_until_answers(p, host, host.start_wait()), "Restarted");
      }
      if (answering) {
        if (!pid) return fail("The graph daemon answers but left no pid file, so it cannot be stopped to restart it.");
        if (auto stopped = stop_process(p, host, *pid); !stopped) return std::unexpected(stopped.error());
        host.sleep(std::chrono::milliseconds(500));
      }
      if (auto started = start_process(p, host); !started) return std::unexpected(started.error());
      return started_message(p, wait_until_answers(p, host, host.start_wait()), "Restarted");
    }
    case Action::Stop: {
      if (systemd_mode) {
        if (auto r = systemctl(host, {"stop", p.unit_name}); !r) return std::unexpected(r.error());
        return std::string("Stopped.");
      }
      if (answering && pid) {
        if (auto stopped = stop_process(p, host, *pid); !stopped) return std::unexpected(stopped.error());
        return std::string("Stopped.");
      }
      return std::string("There is no graph daemon of REZ's to stop.");
    }
  }
  return fail(std::string("no such action"));
}

}  // namespace

namespace {
std::mutex g_listener_mu;
std::function<void()>& install_listener() {
  static std::function<void()> f;
  return f;
}
}  // namespace

void set_install_listener(std::function<void()> listener) {
  std::lock_guard lock(g_listener_mu);
  install_listener() = std::move(listener);
}

Result<ActionOutcome> act(const ZavavaPaths& p, ZavavaHost& host, Action action, bool overwrite) {
  auto message = run_action(p, host, action, overwrite, status(p, host));
  if (!message) return std::unexpected(message.error());
  if (action == Action::InstallBinary || action == Action::Install) {
    std::function<void()> told;
    {
      std::lock_guard lock(g_listener_mu);
      told = install_listener();
    }
    if (told) told();
  }
  return ActionOutcome{std::move(*message), status(p, host)};
}

Result<ActionOutcome> ensure(const ZavavaPaths& p, ZavavaHost& host) {
  if (p.windows) delete_old_copies(p);
  if (installed_is_stale(p)) {
    // Windows will not replace a running program: its detached process is
    // stopped first, and started again on the new one.
    bool stopped = false;
    if (p.windows) {
      const auto st = status(p, host);
      const auto* mode = st.find("mode");
      if (flag(st, "answering") && mode && mode->is_string() && mode->as_string() == "process") {
        const auto* h = st.find("health");
        auto pid = pid_of(p, h ? std::optional<json::Value>(*h) : std::nullopt);
        if (!pid) {
          logs::warn("zavava", "the graph daemon's pid cannot be used to stop it for its upgrade: " +
                                   pid.error().message);
        } else if (*pid) {
          if (auto s = stop_process(p, host, **pid); !s)
            logs::warn("zavava", "the graph daemon could not be stopped for its upgrade: " + s.error().message);
          else
            stopped = true;
        }
      }
    }
    auto installed = install_binary(p);
    if (!installed) {
      logs::warn("zavava", "the newer doz-irodaz could not be installed; the one there keeps running: " +
                               installed.error().message);
    } else if (stopped) {
      auto again = act(p, host, Action::Start, false);
      if (!again) return again;
      again->message = *installed + " " + again->message;
      return again;
    } else if (flag(status(p, host), "answering")) {
      auto restarted = act(p, host, Action::Restart, false);
      if (!restarted) return restarted;
      restarted->message = *installed + " " + restarted->message;
      return restarted;
    }
  }
  auto st = status(p, host);
  const auto* active = st.find("active");
  if (flag(st, "answering") && !(active && active->is_string() && active->as_string() == "failed"))
    return ActionOutcome{"The graph daemon is running.", std::move(st)};
  return act(p, host, Action::Start, false);
}

}  // namespace rez::zavava_service
