#include "terminals/shell_install/shell_install.hpp"

#include <fstream>
#include <sstream>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "terminals/shell_install/os_release.hpp"

namespace rez::shell_install {

namespace fs = std::filesystem;

const json::Words<Manager>& json_words(Manager) {
  static const json::Words<Manager> w{{"winget", Manager::Winget}, {"wsl", Manager::Wsl},
                                      {"brew", Manager::Brew},     {"apt", Manager::Apt},
                                      {"dnf", Manager::Dnf},       {"pacman", Manager::Pacman},
                                      {"snap", Manager::Snap},     {"npm", Manager::Npm},
                                      {"pnpm", Manager::Pnpm},     {"bun", Manager::Bun},
                                      {"script", Manager::Script}, {"selfupdate", Manager::Selfupdate}};
  return w;
}

std::string_view manager_word(Manager m) { return json_words(m).text(m); }

const json::Record<InstallLink>& InstallLink::json_record() {
  static const auto r =
      json::record<InstallLink>("InstallLink", json::field("label", &InstallLink::label), json::field("url", &InstallLink::url));
  return r;
}

const json::Record<InstallPlan>& InstallPlan::json_record() {
  using T = InstallPlan;
  static const auto r = json::record<T>(
      "InstallPlan", json::field("action", &T::action), json::field("manager", &T::manager),
      json::field("argv", &T::argv), json::field("command", &T::command), json::field("reason", &T::reason),
      json::field("needsAdmin", &T::needs_admin), json::field("link", &T::link));
  return r;
}

const json::Record<AgentInstallPlan>& AgentInstallPlan::json_record() {
  using T = AgentInstallPlan;
  static const auto r = json::record<T>(
      "AgentInstallPlan", json::field("action", &T::action), json::field("manager", &T::manager),
      json::field("argv", &T::argv), json::field("command", &T::command), json::field("reason", &T::reason),
      json::field("needsAdmin", &T::needs_admin), json::field("link", &T::link), json::field("kind", &T::kind),
      json::field("pipeToShell", &T::pipe_to_shell), json::field("scriptUrl", &T::script_url),
      json::field("missing", &T::missing));
  return r;
}

Probes real_probes() {
  Probes p;
  p.os = paths::kWindows ? kWindows :
#ifdef __APPLE__
                         kMacos;
#else
                         kLinux;
#endif
  p.find = [](std::string_view program) { return agent_cli::resolve_launch(program); };
  p.var = [](const char* n) { return paths::env_text(n); };
  p.read_file = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  };
  return p;
}

// ---- the tables --------------------------------------------------------------------

namespace {

const InstallLink kAppInstaller{"Get App Installer (it brings winget)", "https://apps.microsoft.com/detail/9NBLGGH4NNS1"};
const InstallLink kHomebrew{"Homebrew", "https://brew.sh"};
const InstallLink kNode{"Node.js", "https://nodejs.org/en/download"};

constexpr std::string_view kClaudeScript = "https://claude.ai/install";
constexpr std::string_view kCodexScript = "https://chatgpt.com/codex/install";
constexpr std::string_view kAgyScript = "https://antigravity.google/cli/install";

}  // namespace

const std::vector<ShellTool>& tools() {
  using M = Manager;
  static const std::vector<ShellTool> t{
      {"git-bash", "Git Bash",
       "Git for Windows: bash and the usual Unix tools on Windows. Claude Code on Windows uses it.",
       {{M::Winget, {"winget", "install", "--id", "Git.Git", "-e", "--source", "winget"}}},
       {"Git for Windows", "https://git-scm.com/download/win"}, false},
      {"pwsh", "PowerShell 7", "The current, cross-platform PowerShell.",
       {{M::Winget, {"winget", "install", "--id", "Microsoft.PowerShell", "-e", "--source", "winget"}},
        {M::Brew, {"brew", "install", "--cask", "powershell"}},
        {M::Snap, {"sudo", "snap", "install", "powershell", "--classic"}}},
       {"Installing PowerShell", "https://learn.microsoft.com/powershell/scripting/install/installing-powershell"},
       false},
      {"wsl", "WSL (Linux distributions)",
       "The Windows Subsystem for Linux: Ubuntu by default, one shell per distribution. Windows asks for permission "
       "itself and may need a restart.",
       {{M::Wsl, {"wsl", "--install"}}},
       {"Install WSL", "https://learn.microsoft.com/windows/wsl/install"}, false},
      {"windows-terminal", "Windows Terminal", "Microsoft's terminal: tabs, panes, every shell of this computer.",
       {{M::Winget, {"winget", "install", "--id", "Microsoft.WindowsTerminal", "-e", "--source", "winget"}}},
       {"Windows Terminal", "https://aka.ms/terminal"}, true},
      {"ghostty", "Ghostty", "A fast, GPU-drawn terminal.",
       {{M::Brew, {"brew", "install", "--cask", "ghostty"}}, {M::Pacman, {"sudo", "pacman", "-S", "ghostty"}}},
       {"Install Ghostty", "https://ghostty.org/docs/install/binary"}, true},
      {"fish", "Fish", "A friendly interactive shell.",
       {{M::Brew, {"brew", "install", "fish"}},
        {M::Apt, {"sudo", "apt", "install", "fish"}},
        {M::Dnf, {"sudo", "dnf", "install", "fish"}},
        {M::Pacman, {"sudo", "pacman", "-S", "fish"}}},
       {"Fish", "https://fishshell.com"}, false},
      {"zsh", "Zsh", "The shell macOS uses by default.",
       {{M::Brew, {"brew", "install", "zsh"}},
        {M::Apt, {"sudo", "apt", "install", "zsh"}},
        {M::Dnf, {"sudo", "dnf", "install", "zsh"}},
        {M::Pacman, {"sudo", "pacman", "-S", "zsh"}}},
       {"Zsh", "https://www.zsh.org"}, false},
      {"nu", "Nushell", "A shell that pipes tables, not text.",
       {{M::Brew, {"brew", "install", "nushell"}}, {M::Pacman, {"sudo", "pacman", "-S", "nushell"}}},
       {"Installing Nushell", "https://www.nushell.sh/book/installation.html"}, false},
  };
  return t;
}

const ShellTool* tool_by_id(std::string_view id) {
  for (const auto& t : tools())
    if (t.id == id) return &t;
  return nullptr;
}

const std::vector<AcpAdapter>& acp_adapters() {
  static const std::vector<AcpAdapter> a{
      {"claude", "Claude Code ACP adapter", "@agentclientprotocol/claude-agent-acp", "0.99.1", "claude-agent-acp",
       {"claude-agent-acp", "https://github.com/agentclientprotocol/claude-agent-acp"}},
      {"codex", "Codex ACP adapter", "@agentclientprotocol/codex-acp", "2.5.0", "codex-acp",
       {"codex-acp", "https://github.com/agentclientprotocol/codex-acp"}},
      {"gemini", "Gemini CLI (ACP)", "@google/gemini-cli", "0.66.0", "gemini",
       {"Gemini CLI", "https://github.com/google-gemini/gemini-cli"}},
  };
  return a;
}

const AcpAdapter* acp_adapter(std::string_view name) {
  if (!name.starts_with("acp-")) return nullptr;
  for (const auto& a : acp_adapters())
    if (a.agent == name.substr(4)) return &a;
  return nullptr;
}

InstallLink agent_page(const Descriptor& row) { return {std::string(row.page_label), std::string(row.page_url)}; }

// ---- rows ---------------------------------------------------------------------------

std::string render_command(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out.push_back(' ');
    const std::string& a = argv[i];
    for (std::size_t j = 0; j < a.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(a[j]);
      if (c < 0x20 || c == 0x7f) {
        out.push_back('?');
      } else if (c == 0xc2 && j + 1 < a.size() && static_cast<unsigned char>(a[j + 1]) >= 0x80 &&
                 static_cast<unsigned char>(a[j + 1]) <= 0x9f) {
        out.push_back('?');  // U+0080-U+009F
        ++j;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  return out;
}

std::string display_word(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \"'\\$&;") == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

InstallRow brew_row(std::string_view name, bool cask) {
  InstallRow r{{"brew", "install"}, std::nullopt, Requirement::Homebrew, Manager::Brew};
  if (cask) r.argv.emplace_back("--cask");
  r.argv.emplace_back(name);
  return r;
}

InstallRow npm_row(std::string_view package, const std::vector<std::string>& extra) {
  InstallRow r{{"npm", "install", "-g"}, std::nullopt, Requirement::Node, Manager::Npm};
  r.argv.insert(r.argv.end(), extra.begin(), extra.end());
  r.argv.emplace_back(package);
  return r;
}

InstallRow script_row(std::string_view url, bool windows, bool bash) {
  InstallRow r;
  const std::string u(url);
  if (windows) {
    r.argv = {"powershell", "-NoProfile", "-Command", "irm " + u + " | iex"};
  } else if (bash) {
    r.argv = {"/bin/bash", "-c", "set -o pipefail; curl --proto '=https' --tlsv1.2 -fsSL " + u + " | bash"};
  } else {
    r.argv = {"/bin/sh", "-c",
              "t=$(mktemp) && curl --proto '=https' --tlsv1.2 -fsSL " + u +
                  " -o \"$t\" && sh \"$t\"; rc=$?; rm -f \"$t\"; exit $rc"};
  }
  r.script_url = u;
  r.requirement = Requirement::Nothing;
  r.manager = Manager::Script;
  return r;
}

namespace {
InstallRow vendor_script(std::string_view base, int os, bool bash) {
  const bool win = os == kWindows;
  return script_row(std::string(base) + (win ? ".ps1" : ".sh"), win, bash);
}
}  // namespace

std::vector<InstallRow> agent_rows(std::string_view id, int os) {
  std::vector<InstallRow> rows;
  if (id == "claude") {
    if (os == kWindows)
      rows.push_back({{"winget", "install", "--id", "Anthropic.ClaudeCode", "-e", "--source", "winget"},
                      std::nullopt, Requirement::Winget, Manager::Winget});
    if (os == kMacos) rows.push_back(brew_row("claude-code", true));
    rows.push_back(npm_row("@anthropic-ai/claude-code", {}));
    rows.push_back(vendor_script(kClaudeScript, os, true));
  } else if (id == "codex") {
    if (os == kMacos) rows.push_back(brew_row("codex", true));
    rows.push_back(npm_row("@openai/codex", {}));
    rows.push_back(vendor_script(kCodexScript, os, false));
  } else if (id == "gemini") {
    if (os != kWindows) rows.push_back(brew_row("gemini-cli", false));
    rows.push_back(npm_row("@google/gemini-cli", {}));
  } else if (id == "opencode") {
    rows.push_back(npm_row("opencode-ai", {}));
  } else if (id == "pi") {
    rows.push_back(npm_row("@earendil-works/pi-coding-agent", {"--ignore-scripts"}));
  } else if (id == "antigravity") {
    rows.push_back(vendor_script(kAgyScript, os, true));
  }
  return rows;
}

namespace {

std::string home_of(const Probes& p) {
  if (p.var) {
    if (auto h = p.var("HOME"); h && !h->empty()) return *h;
    if (auto h = p.var("USERPROFILE"); h && !h->empty()) return *h;
  }
  return {};
}

std::optional<std::string> found(const Probes& p, std::string_view program) {
  return p.find ? p.find(program) : std::nullopt;
}

// npm inside the home folder installs for the user alone; a system-wide npm
// would write into a system folder.
bool npm_in_home(const std::string& npm, const Probes& p) {
  const std::string home = home_of(p);
  if (home.empty()) return false;
  return paths::is_within(fs::path(npm).lexically_normal(), fs::path(home).lexically_normal());
}

}  // namespace

bool requirement_met(Requirement r, int os, const Probes& probes) {
  switch (r) {
    case Requirement::Nothing: return true;
    case Requirement::Winget: return found(probes, "winget").has_value();
    case Requirement::Homebrew: return found(probes, "brew").has_value();
    case Requirement::Pnpm: return found(probes, "pnpm").has_value();
    case Requirement::Bun: return found(probes, "bun").has_value();
    case Requirement::Node: {
      auto npm = found(probes, "npm");
      if (!npm) return false;
      return os == kWindows || npm_in_home(*npm, probes);
    }
  }
  return false;
}

namespace {

AgentInstallPlan from_row(const InstallRow& row, std::string_view action, std::string_view kind) {
  AgentInstallPlan p;
  p.action = action;
  p.manager = row.manager;
  p.argv = row.argv;
  p.command = row.script_url && !row.argv.empty() ? row.argv.back() : render_command(row.argv);
  p.kind = kind;
  p.script_url = row.script_url;
  p.pipe_to_shell = row.script_url.has_value();
  return p;
}

}  // namespace

std::optional<AgentInstallPlan> finish_plan(const std::vector<InstallRow>& rows, const InstallLink& page,
                                            std::string_view kind, int os, const Probes& probes) {
  if (rows.empty()) return std::nullopt;
  for (const auto& r : rows)
    if (requirement_met(r.requirement, os, probes)) return from_row(r, "tab", kind);
  const InstallRow& first = rows.front();
  AgentInstallPlan p = from_row(first, "copy", kind);
  switch (first.requirement) {
    case Requirement::Winget:
      p.reason = "winget is not installed on this computer. It comes with App Installer: get that first, then this "
                 "row can run it; or use the vendor's page.";
      p.link = kAppInstaller;
      p.missing = "winget";
      break;
    case Requirement::Homebrew:
      p.reason = "Homebrew is not installed on this computer, and this line is Homebrew's. Install it from brew.sh, "
                 "or use the vendor's page.";
      p.link = kHomebrew;
      p.missing = "brew";
      break;
    case Requirement::Pnpm:
      p.reason = "pnpm is not on this computer, and this agent was installed with it. Update it the way you "
                 "installed it.";
      p.link = page;
      p.missing = "pnpm";
      break;
    case Requirement::Bun:
      p.reason = "bun is not on this computer, and this agent was installed with it. Update it the way you "
                 "installed it.";
      p.link = page;
      p.missing = "bun";
      break;
    case Requirement::Node:
      if (!found(probes, "npm")) {
        p.reason = "Node.js (npm) is required for this install and is not on this computer. Install Node.js first, "
                   "then this row can run it.";
        p.link = kNode;
      } else {
        p.reason = "npm here installs into a system folder, which needs administrator rights REZ never asks for. "
                   "Use a Node version manager (nvm, fnm, volta), or copy this line and run it yourself.";
        p.link = page;
      }
      p.missing = "node";
      break;
    case Requirement::Nothing: break;  // met above
  }
  return p;
}

std::optional<AgentInstallPlan> agent_install_plan(const Descriptor& row, int os, const Probes& probes) {
  return finish_plan(agent_rows(row.id, os), agent_page(row), "install", os, probes);
}

AgentInstallPlan agent_update_plan(const Descriptor& row, std::string_view source, std::string_view program_path,
                                   int os, const Probes& probes) {
  const std::string_view id = row.id;
  const bool pi = id == "pi";
  std::optional<InstallRow> line;
  if (source == "npm" && row.npm_package) {
    InstallRow r{{"npm", "install", "-g"}, std::nullopt, Requirement::Node, Manager::Npm};
    if (pi) r.argv.emplace_back("--ignore-scripts");
    r.argv.push_back(std::string(*row.npm_package) + "@latest");
    line = r;
  } else if ((source == "pnpm" || source == "bun") && row.npm_package) {
    const bool pnpm = source == "pnpm";
    InstallRow r{{std::string(source), "add", "-g"}, std::nullopt, pnpm ? Requirement::Pnpm : Requirement::Bun,
                 pnpm ? Manager::Pnpm : Manager::Bun};
    if (pi) r.argv.emplace_back("--ignore-scripts");
    r.argv.push_back(std::string(*row.npm_package) + "@latest");
    line = r;
  } else if (source == "winget" && id == "claude") {
    line = InstallRow{{"winget", "upgrade", "--id", "Anthropic.ClaudeCode", "-e", "--source", "winget"},
                      std::nullopt, Requirement::Winget, Manager::Winget};
  } else if (source == "brew") {
    if (id == "codex" && os == kMacos)
      line = InstallRow{{"brew", "upgrade", "--cask", "codex"}, std::nullopt, Requirement::Homebrew, Manager::Brew};
    else if (id == "claude" && os == kMacos)
      line = InstallRow{{"brew", "upgrade", "--cask", "claude-code"}, std::nullopt, Requirement::Homebrew, Manager::Brew};
    else if (id == "gemini")
      line = InstallRow{{"brew", "upgrade", "gemini-cli"}, std::nullopt, Requirement::Homebrew, Manager::Brew};
  } else if (source == "native") {
    if (id == "claude" || pi) {
      const std::string home = home_of(probes);
      const fs::path p(program_path), h(home);
      if (p.is_absolute() && !home.empty() && h.is_absolute() && !program_path.starts_with("-") &&
          paths::is_within(p.lexically_normal(), h.lexically_normal()))
        line = InstallRow{{std::string(program_path), "update"}, std::nullopt, Requirement::Nothing, Manager::Selfupdate};
    } else if (id == "codex") {
      line = vendor_script(kCodexScript, os, false);
    } else if (id == "antigravity") {
      line = agent_rows(id, os).front();
    }
  }
  if (line) return *finish_plan({*line}, agent_page(row), "update", os, probes);
  AgentInstallPlan p;
  p.action = "copy";
  p.kind = "update";
  p.link = agent_page(row);
  const std::string how = source == "unknown" ? "some other way" : "from " + std::string(source);
  p.reason = std::string(row.label) + " was installed " + how + "; update it the way it was installed. The vendor's "
             "page says how.";
  return p;
}

AgentInstallPlan acp_plan(const AcpAdapter& a, int os, const Probes& probes) {
  const auto rows = std::vector<InstallRow>{npm_row(std::string(a.package) + "@" + std::string(a.version), {})};
  return *finish_plan(rows, a.link, "install", os, probes);
}

namespace {

std::optional<Manager> linux_manager(const Probes& probes) {
  const auto text = probes.read_file ? probes.read_file("/etc/os-release") : std::nullopt;
  if (text)
    if (auto rel = os_release::parse(*text)) {
      std::vector<std::string> words;
      if (rel->id) words.push_back(*rel->id);
      words.insert(words.end(), rel->id_like.begin(), rel->id_like.end());
      for (const auto& w : words) {
        if (w == "debian" || w == "ubuntu" || w == "linuxmint" || w == "pop") return Manager::Apt;
        if (w == "fedora" || w == "rhel" || w == "centos") return Manager::Dnf;
        if (w == "arch" || w == "manjaro" || w == "endeavouros") return Manager::Pacman;
      }
    }
  for (auto [name, m] : {std::pair{"apt", Manager::Apt}, {"dnf", Manager::Dnf}, {"pacman", Manager::Pacman}})
    if (found(probes, name)) return m;
  return std::nullopt;
}

InstallPlan tool_line(const ShellTool& t, const std::vector<std::string_view>& argv, Manager m, std::string_view action) {
  InstallPlan p;
  p.action = action;
  p.manager = m;
  p.argv = {argv.begin(), argv.end()};
  std::vector<std::string> shown;
  for (std::string_view w : argv) shown.push_back(display_word(w));
  p.command = render_command(shown);
  return p;
}

const std::vector<std::string_view>* row_of(const ShellTool& t, Manager m) {
  for (const auto& [rm, argv] : t.rows)
    if (rm == m) return &argv;
  return nullptr;
}

}  // namespace

std::optional<InstallPlan> tool_plan(const ShellTool& t, int os, const Probes& probes) {
  if (os == kWindows) {
    for (const auto& [m, argv] : t.rows) {
      if (m != Manager::Winget && m != Manager::Wsl) continue;
      if (found(probes, argv.front())) return tool_line(t, argv, m, "tab");
      InstallPlan p = tool_line(t, argv, m, "copy");
      if (m == Manager::Wsl) {
        p.reason = "This Windows has no wsl.exe; WSL needs Windows 10 version 2004 or Windows 11.";
        p.link = t.link;
      } else {
        p.reason = "winget is not installed on this computer. It comes with App Installer: get that first, then this "
                   "row can install it; or download it yourself from its page.";
        p.link = kAppInstaller;
      }
      return p;
    }
    return std::nullopt;
  }
  if (os == kMacos) {
    const auto* argv = row_of(t, Manager::Brew);
    if (!argv) return std::nullopt;
    if (found(probes, "brew")) return tool_line(t, *argv, Manager::Brew, "tab");
    InstallPlan p = tool_line(t, *argv, Manager::Brew, "copy");
    p.reason = "Homebrew is not installed on this Mac, and these lines are Homebrew's. Install it from brew.sh, or "
               "download this from its own page.";
    p.link = kHomebrew;
    return p;
  }
  const auto m = linux_manager(probes);
  const std::vector<std::string_view>* argv = m ? row_of(t, *m) : nullptr;
  Manager used = m.value_or(Manager::Snap);
  if (!argv && found(probes, "snap")) {
    argv = row_of(t, Manager::Snap);
    used = Manager::Snap;
  }
  if (argv) {
    InstallPlan p = tool_line(t, *argv, used, "copy");
    p.needs_admin = true;
    p.reason = "This needs administrator rights, which REZ never asks for: copy the line and run it in a terminal.";
    p.link = t.link;
    return p;
  }
  for (Manager any : {Manager::Brew, Manager::Apt, Manager::Dnf, Manager::Pacman, Manager::Snap})
    if (row_of(t, any)) {
      InstallPlan p;
      p.action = "copy";
      p.link = t.link;
      p.reason = std::string(t.label) + " has no line for this distribution here; its page says how.";
      return p;
    }
  return std::nullopt;
}

namespace {
json::Value catalogue_entry(const ShellTool& t, const Probes& probes) {
  auto plan = tool_plan(t, probes.os, probes);
  return json::Value(json::Object{{"id", t.id},
                                  {"label", t.label},
                                  {"summary", t.summary},
                                  {"install", plan ? json::to_value(*plan) : json::Value()}});
}
}  // namespace

json::Value catalogue(const Probes& probes) {
  json::Array out;
  for (const auto& t : tools()) out.push_back(catalogue_entry(t, probes));
  return json::Value(std::move(out));
}

std::optional<json::Value> terminal_offer(std::string_view id, const Probes& probes) {
  if (id != "ghostty" && id != "windows-terminal") return std::nullopt;
  return catalogue_entry(*tool_by_id(id), probes);
}

std::optional<std::pair<const Descriptor*, std::string_view>> parse_agent_profile(std::string_view name) {
  constexpr std::string_view update = "agent-update-", install = "agent-";
  if (name.size() > update.size() && name.starts_with(update))
    if (const auto* d = agent_cli::descriptor_by_id(name.substr(update.size())))
      return std::pair{d, std::string_view("update")};
  if (name.size() >= install.size() && name.starts_with(install))
    if (const auto* d = agent_cli::descriptor_by_id(name.substr(install.size())))
      return std::pair{d, std::string_view("install")};
  return std::nullopt;
}

std::optional<std::string> wsl_install_line(const Descriptor& row, std::string_view distro) {
  if (distro.empty()) return std::nullopt;
  for (char c : distro)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return std::nullopt;
  const auto rows = agent_rows(row.id, kLinux);
  const InstallRow* pick = nullptr;
  for (const auto& r : rows)
    if (r.manager == Manager::Script) { pick = &r; break; }
  if (!pick)
    for (const auto& r : rows)
      if (r.manager == Manager::Npm) { pick = &r; break; }
  if (!pick) return std::nullopt;
  const std::string inner = pick->manager == Manager::Script
                                ? "set -o pipefail; curl --proto '=https' --tlsv1.2 -fsSL " + *pick->script_url + " | bash"
                                : render_command(pick->argv);
  std::string escaped;
  for (char c : inner) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "wsl -d " + std::string(distro) + " -e bash -lc \"" + escaped + "\"";
}

}  // namespace rez::shell_install

REZ_JSON_RECORD(rez::shell_install::InstallLink);
REZ_JSON_RECORD(rez::shell_install::InstallPlan);
REZ_JSON_RECORD(rez::shell_install::AgentInstallPlan);
