// The systemd user unit of the code-graph service: its text for this
// projects folder, and the projects folder a managed unit names.
#include <algorithm>

#include "base/text/text.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

namespace {

// render_unit walks this text line by line. The ConditionPathExists=, ExecStart= and projects
// folder lines are placeholders that it replaces whole; the other lines are copied as they stand.
// The text has no final newline, and render_unit adds it.
constexpr std::string_view kTemplate =
    R"(# The REZ graph daemon (doz-irodaz) as a systemd *user* service (50.61-T03, decision 50.60-D01).
# Every project's relationship graph (nodes, edges, chunks, vectors, the change stream) lives in this one
# process outside the window, so a crash or restart of the desktop program does not take it down, and the
# MCP tools and the command line keep answering while the app is closed.
# The app writes this unit itself, with the projects folder it uses, and starts it as it does rez-zuzaro.
# To install a copy by hand:
#   systemctl --user daemon-reload && systemctl --user enable --now doz-irodaz.service
# On Windows and macOS there is no unit: the app starts `doz-irodaz --root <projects folder>` as a
# detached process, which takes the same lock file <projects>/.rez/zavava/lock, so there is one daemon
# per projects folder however it was started.
# REZ_PROJECTS_DIR names the projects folder; DOZ_IRODAZ_PORT, when present, the port it listens on.
# Without the marker line below the unit is yours: the app reads it but never rewrites it.
[Unit]
Description=REZ graph daemon (doz-irodaz): every project's relationship graph
ConditionPathExists=
# Five failures in five minutes stop the restarts; `systemctl --user reset-failed doz-irodaz` and a start bring it again.
StartLimitIntervalSec=5min
StartLimitBurst=5

[Service]
Type=simple
ExecStart=
Environment="REZ_PROJECTS_DIR=
Restart=on-failure
RestartSec=3
# 3 = another doz-irodaz already holds this projects folder (its lock): not a fault another start would cure. A clean stop (SIGTERM) exits 0
# and is not restarted either.
RestartPreventExitStatus=3
# A tool an agent started dying for lack of memory must not stop the daemon.
OOMPolicy=continue
# The daemon holds an SQLite page cache and a few graphs' worth of adjacency, not the projects: over 1 GB it is slowed down by the kernel
# (MemoryHigh), over 2 GB it is killed and restarted (MemoryMax). 50.61-S1: the largest project stays under MemoryHigh.
MemoryHigh=1G
MemoryMax=2G
# systemd-oomd ends everything else before the graph daemon (50.21-T34). In session.slice, not app.slice: Fedora 44's uresourced 0.5.4
# loops with the user manager at 100 % of a CPU over a marked cgroup in app.slice (decision 50.21-D06).
Slice=session.slice
ManagedOOMPreference=avoid
KillSignal=SIGTERM
TimeoutStopSec=20
LimitNOFILE=65536

[Install]
WantedBy=default.target)";

// Begins with kUnitMarker, the part unit_projects_folder looks for, so only the words after it can
// change freely.
constexpr std::string_view kMarkerLine =
    "# Managed by REZ Zevireru (the app starts it). Edit it freely: REZ only rewrites a unit that still has this "
    "line.";
// Written by render_unit and matched by unit_projects_folder, so both need the same bytes, opening
// quote included.
constexpr std::string_view kProjectsLine = "Environment=\"REZ_PROJECTS_DIR=";

// Code points 0 to 31 and 127 to 159 (the C1 range as UTF-8: C2 80 to C2 9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    // U+0085 arrives as C2 85 and is refused; C2 A0 lies above the range and passes. The size test
    // keeps a C2 at the very end from being read past.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Escapes in a single pass, so a backslash added for a quote is not doubled again: 50%"q\x becomes
// 50%%\"q\\x. unit_projects_folder undoes these three replacements and has to change with them.
Result<std::string> unit_value(std::string_view v) {
  // A line break in the value would end its line in the unit, and the remainder would be read as a
  // line of its own.
  if (has_control(v)) return fail("a value for the unit has a control character in it");
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

Result<std::string> render_unit(const ZavavaPaths& p) {
  const std::string program = p.installed.string();
  // Tests the whole path, so a bad character in the home part is refused even where %h would stand
  // in for that part.
  if (has_control(program) || program.find('"') != std::string::npos)
    return fail("a path for the unit has a control character or a double quote in it");
  // Under the home folder the path is written from %h, which stays a
  // specifier; only the rest is the path's own text.
  std::string prefix, rest = program;
  const std::string home = p.home.string();
  // The separator test keeps /home/u from matching /home/user/x, and the size test leaves at least
  // one character after the slash. A home of "/" is left out, so such paths are written whole.
  if (!home.empty() && home != "/" && program.size() > home.size() + 1 && program.starts_with(home) &&
      program[home.size()] == '/') {
    prefix = "%h/";
    rest = program.substr(home.size() + 1);
  }
  const std::string condition = prefix + text::replace_all(rest, "%", "%%");
  // Only the rest is escaped: passing the prefix through as well would turn %h into %%h, a literal
  // percent sign.
  auto escaped = unit_value(rest);
  if (!escaped) return std::unexpected(escaped.error());
  // systemd expands $ in ExecStart, so a literal one is doubled here. The condition above and the
  // Environment value below keep a single $.
  std::string exec = prefix + text::replace_all(*escaped, "$", "$$");
  // Unquoted, systemd would split the command at the blank and take the first piece as the
  // program.
  if (std::any_of(exec.begin(), exec.end(), [](char c) { return c == ' ' || c == '\t'; })) exec = '"' + exec + '"';
  auto root = unit_value(p.root.string());
  if (!root) return std::unexpected(root.error());

  std::string out;
  std::string_view rest_text = kTemplate;
  while (!rest_text.empty()) {
    const auto nl = rest_text.find('\n');
    const std::string_view line = rest_text.substr(0, nl);
    // The last line has no newline; emptying the view there ends the loop.
    rest_text = nl == std::string_view::npos ? std::string_view{} : rest_text.substr(nl + 1);
    if (line.starts_with("ConditionPathExists=")) {
      out += "ConditionPathExists=" + condition + "\n";
    } else if (line.starts_with("ExecStart=")) {
      out += "ExecStart=" + exec + "\n";
    } else if (line.starts_with(kProjectsLine)) {
      out += std::string(kProjectsLine) + *root + "\"\n";
      // Without an override no port line is written, so the unit does not fix the port.
      if (p.port_override) out += "Environment=\"DOZ_IRODAZ_PORT=" + std::to_string(*p.port_override) + "\"\n";
    } else {
      out.append(line);
      out += '\n';
      // The marker goes in right after the description; without it unit_projects_folder would
      // treat the unit as the person's own.
      if (line.starts_with("Description=")) {
        out.append(kMarkerLine);
        out += '\n';
      }
    }
  }
  return out;
}

// A value means a conflict: a managed unit that serves another folder. An unreadable file, a
// missing marker, no projects line, no closing quote and this app's own folder all give none.
std::optional<std::string> unit_projects_folder(const fs::path& unit, const ZavavaPaths& p) {
  auto text_read = read_text(unit);
  if (!text_read || text_read->find(kUnitMarker) == std::string::npos) return std::nullopt;
  std::string_view rest = *text_read;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first projects line decides: each path below this test returns.
    if (!line.starts_with(kProjectsLine)) continue;
    line.remove_prefix(kProjectsLine.size());
    if (!line.ends_with('"')) return std::nullopt;
    line.remove_suffix(1);
    // Undoes unit_value. Quotes are unescaped before backslashes are halved; the other way round,
    // \\\" would lose the backslash that marks its quote too early.
    std::string folder = text::replace_all(std::string(line), "%%", "%");
    folder = text::replace_all(std::move(folder), "\\\"", "\"");
    folder = text::replace_all(std::move(folder), "\\\\", "\\");
    const fs::path a = fs::path(folder).lexically_normal(), b = p.root.lexically_normal();
    // A trailing slash leaves an empty last component, so it is dropped: /srv/x/ equals /srv/x.
    // The comparison is of text only, so a link to the folder counts as another folder.
    auto trimmed = [](const fs::path& x) {
      std::vector<fs::path> parts;
      for (const auto& c : x)
        if (!c.empty()) parts.push_back(c);
      return parts;
    };
    if (trimmed(a) == trimmed(b)) return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

std::string unit_conflict_message(std::string_view other, const ZavavaPaths& p) {
  return "The graph daemon's unit serves another projects folder (" + std::string(other) + "); this app uses " +
         p.root.string() +
         ". It is left as it is: stop that instance's daemon, or pass overwrite to point the unit here.";
}

}  // namespace rez::zavava_service
