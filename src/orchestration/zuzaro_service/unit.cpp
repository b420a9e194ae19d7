#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orchestration/zuzaro_service/zuzaro_service.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"

#include <algorithm>

namespace rez::zuzaro_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallPage = "https://mossgate.dev/rez/agents";
constexpr std::string_view kFixedPath = "%h/.local/bin:%h/.cargo/bin:%h/.bun/bin:%h/.local/share/pnpm:/usr/local/bin:/usr/bin";

std::string env_line_unit(std::string_view name, std::string_view value) {
  return "Environment=\"" + std::string(name) + "=" + std::string(value) + "\"";
}

bool exists_unit(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Writes the unit beside itself first, then renames it into place.
Result<void, ActionError> save_unit(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return std::unexpected(ActionError{500, "cannot write " + tmp.string() + ": " + std::strerror(errno)});
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed)
      return std::unexpected(ActionError{500, "cannot write " + tmp.string() + ": " + std::strerror(errno)});
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ActionError{500, "cannot write " + path.string() + ": " + ec.message()});
  return {};
}

}  // namespace

Result<RunOutcome, ActionError> systemctl_user(ZuzaroHost& host, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  auto r = host.run("systemctl", args);
  if (!r) return std::unexpected(ActionError{500, "systemctl could not run: " + r.error().message});
  return *r;
}

Result<void, ActionError> run_systemctl(ZuzaroHost& host, std::vector<std::string> args, std::string_view label) {
  auto r = systemctl_user(host, std::move(args));
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return std::unexpected(ActionError{500, std::string(label) + ": " + failure_reason(*r)});
  return {};
}

std::string unit_text(const std::vector<std::string>& environment_lines) {
  std::string t;
  auto line = [&](std::string_view l) {
    t += l;
    t.push_back('\n');
  };
  line("[Unit]");
  line("Description=Rez Agent (rez-zuzaro): the agents above every project");
  line(std::string(kManagedHeader) +
       " (the Agent section's Start button). Edit it freely: Rez only rewrites a unit that still has this line.");
  line("Documentation=" + std::string(kInstallPage));
  line("ConditionPathExists=%h/.local/bin/rez-zuzaro");
  line("StartLimitIntervalSec=5min");
  line("StartLimitBurst=5");
  line("");
  line("[Service]");
  line("Type=simple");
  line("ExecStart=%h/.local/bin/rez-zuzaro");
  line("# Node 22.19 or newer: the system node is often older, so the one found when this was written comes first.");
  for (const auto& e : environment_lines) line(e);
  line("Restart=on-failure");
  line("RestartSec=5");
  line("# 3 = another rez-zuzaro already holds the agents folder: not a fault that another start would cure.");
  line("RestartPreventExitStatus=3");
  line("# A tool an agent started dying for lack of memory must not stop the daemon.");
  line("OOMPolicy=continue");
  line("# systemd-oomd ends everything else before the agents' daemon (50.21-T34). In session.slice, not app.slice: "
       "Fedora 44's uresourced 0.5.4");
  line("# loops with the user manager at 100 % of a CPU over a marked cgroup in app.slice (decision 50.21-D06).");
  line("Slice=session.slice");
  line("ManagedOOMPreference=avoid");
  line("KillSignal=SIGTERM");
  line("TimeoutStopSec=30");
  line("LimitNOFILE=65536");
  line("");
  line("[Install]");
  line("WantedBy=default.target");
  return t;
}

Result<std::string, ActionError> write_unit(const ZuzaroSettings& s, ZuzaroHost& host, const fs::path& node,
                                            bool overwrite, const std::optional<fs::path>& named) {
  std::vector<fs::path> candidates;
  if (named) candidates.push_back(*named);
  candidates.push_back(user_unit_path(s));
  for (const auto& dir : s.system_unit_dirs) candidates.push_back(dir / s.unit);
  std::optional<fs::path> existing;
  for (const auto& c : candidates)
    if (exists_unit(c)) {
      existing = c;
      break;
    }
  if (existing && !overwrite) {
    auto text = json_file::read_text(*existing);
    if (!text || !*text || (*text)->find(kManagedHeader) == std::string::npos)
      return std::unexpected(ActionError{409, s.unit + " already exists at " + existing->string() +
                                                  " and Rez did not write it, so it is left alone. Press Start to use "
                                                  "it, or ask to replace it."});
  }
  // PATH: the chosen node's folder first, unless it is one of the fixed ones.
  std::string path_value;
  const fs::path node_dir = node.parent_path();
  const std::string dir_text = node_dir.string();
  if (!node_dir.empty() && dir_text != "/bin" && dir_text != "/usr/bin" && dir_text != "/usr/local/bin") {
    auto e = escape_unit_value(text::lossy_utf8(dir_text));
    if (!e) return std::unexpected(ActionError{400, e.error().message});
    path_value = *e + ":";
  }
  path_value += kFixedPath;
  std::vector<std::string> env;
  env.push_back(env_line_unit("PATH", path_value));
  if (s.agents_root_text) {
    auto e = escape_unit_value(*s.agents_root_text);
    if (!e) return std::unexpected(ActionError{400, e.error().message});
    env.push_back(env_line_unit("REZ_AGENTS_ROOT", *e));
  } else {
    env.push_back(env_line_unit("REZ_AGENTS_ROOT", "%h/Agents"));
  }
  env.push_back(env_line_unit("REZ_API", "http://127.0.0.1:" + std::to_string(s.api_port) + "/api"));
  if (s.zuzaro_port) env.push_back(env_line_unit("REZ_ZUZARO_PORT", std::to_string(*s.zuzaro_port)));
  if (s.config_home) {
    auto e = escape_unit_value(s.config_home->string());
    if (!e) return std::unexpected(ActionError{400, e.error().message});
    env.push_back(env_line_unit("XDG_CONFIG_HOME", *e));
  }
  auto z = escape_unit_value(s.zavava_dir.string());
  if (!z) return std::unexpected(ActionError{400, z.error().message});
  env.push_back(env_line_unit("DOZ_IRODAZ_DIR", *z));

  const fs::path unit = user_unit_path(s);
  const fs::path folder = unit.parent_path();
  if (folder.empty()) return std::unexpected(ActionError{500, "no folder for the unit"});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ActionError{500, "cannot make " + folder.string() + ": " + ec.message()});
  if (auto saved = save_unit(unit, unit_text(env)); !saved) return std::unexpected(saved.error());
  if (auto r = run_systemctl(host, {"daemon-reload"}, "systemctl daemon-reload"); !r) return std::unexpected(r.error());
  return "Wrote " + unit.string() + ".";
}

Result<bool, ActionError> reload_and_restart(const ZuzaroSettings& s, ZuzaroHost& host, const fs::path& marker) {
  if (auto r = run_systemctl(host, {"daemon-reload"}, "systemctl daemon-reload"); !r) return std::unexpected(r.error());
  auto active = systemctl_user(host, {"is-active", "--quiet", s.unit});
  if (!active) return std::unexpected(active.error());
  const bool was_active = active->code == 0;
  if (was_active)
    if (auto r = run_systemctl(host, {"restart", s.unit}, "systemctl restart"); !r) return std::unexpected(r.error());
  std::error_code ec;
  fs::remove(marker, ec);
  return was_active;
}

fs::path refresh_marker_path(const ZuzaroSettings& s) { return s.agents_root / ".zuzaro" / "unit-refresh-pending"; }

RefreshOutcome refresh_zavava_dir(const ZuzaroSettings& s, ZuzaroHost& host) {
  using K = RefreshOutcome::Kind;
  auto escaped = escape_unit_value(s.zavava_dir.string());
  if (!escaped) return {K::Error, escaped.error().message, false};
  const std::string wanted = env_line_unit("DOZ_IRODAZ_DIR", *escaped);
  const fs::path unit = user_unit_path(s);
  auto text = json_file::read_text(unit);
  if (!text || !*text) return {};
  const std::string& t = **text;
  if (t.find(kManagedHeader) == std::string::npos)
    return {K::Note,
            unit.string() + " is not a unit Rez wrote (no \"" + std::string(kManagedHeader) + "\" line), so it is left alone",
            false};
  const fs::path marker = refresh_marker_path(s);
  std::vector<std::string> lines;
  for (std::string_view rest = t; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  auto restart = [&]() -> RefreshOutcome {
    auto r = reload_and_restart(s, host, marker);
    if (!r) return {K::Error, r.error().message, false};
    return {K::Refreshed, {}, *r};
  };
  bool present = false;
  for (const auto& l : lines) present |= text::trim(l) == wanted;
  if (present) {
    auto r = systemctl_user(host, {"show", "-p", "NeedDaemonReload", "--value", s.unit});
    const bool needs = r && r->code == 0 && user_service::show_values(r->out) == std::vector<std::string>{"yes"};
    if (!needs && !exists_unit(marker)) return {K::UpToDate, {}, false};
    return restart();
  }
  const std::string dir_prefix = "Environment=\"DOZ_IRODAZ_DIR=";
  const std::string api_prefix = "Environment=\"REZ_API=";
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& l : lines) {
    const std::string_view lead = text::trim_start(l);
    if (lead.starts_with(dir_prefix)) {
      if (!placed) {
        out.push_back(wanted);
        placed = true;
      }
      continue;
    }
    out.push_back(l);
    if (!placed && lead.starts_with(api_prefix)) {
      out.push_back(wanted);
      placed = true;
    }
  }
  if (!placed) {
    auto at = std::find_if(out.begin(), out.end(), [](const std::string& l) { return text::trim(l) == "[Service]"; });
    if (at == out.end())
      return {K::Note, unit.string() + " has no [Service] section to put DOZ_IRODAZ_DIR in; left alone", false};
    out.insert(at + 1, wanted);
  }
  std::string joined;
  for (const auto& l : out) {
    joined += l;
    joined.push_back('\n');
  }
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  {
    std::FILE* f = std::fopen(marker.c_str(), "wb");
    const std::string_view m = "the agent unit was rewritten; daemon-reload and a restart are owed\n";
    if (!f || std::fwrite(m.data(), 1, m.size(), f) != m.size()) {
      const std::string why = std::strerror(errno);
      if (f) std::fclose(f);
      return {K::Error, "cannot write " + marker.string() + ": " + why, false};
    }
    std::fclose(f);
  }
  if (auto saved = save_unit(unit, joined); !saved) return {K::Error, saved.error().message, false};
  return restart();
}

Result<std::string, ActionError> start_outcome(const ZuzaroSettings& s, ZuzaroHost& host, bool answers,
                                               std::string_view label) {
  const std::string port = std::to_string(zuzaro_port(s));
  if (answers) return std::string(label) + "; it answers on 127.0.0.1:" + port + ".";
  const json::Value st = status(s, host);
  if (const json::Value* a = st.as_object().find("active"); a && a->get_string() && *a->get_string() == "failed")
    return std::unexpected(ActionError{500, std::string(label) +
                                                ", but the service failed right away. Show the logs to see why (a "
                                                "Node that is too old, or the port " +
                                                port + " taken)."});
  return std::string(label) + ", but it does not answer yet. Show the logs if it stays that way.";
}

}  // namespace rez::zuzaro_service
