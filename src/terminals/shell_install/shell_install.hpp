#pragma once
// Install and update plans: for an agent program, an ACP adapter, a shell or
// a terminal on this operating system, the one line that would install or
// update it and whether it may run in a visible terminal tab ("tab") or is
// only shown for the person to copy ("copy", with the reason and a page).
// The system never elevates. Planning starts nothing and writes nothing: it
// looks for programs only through the probes it is given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::shell_install {

using agent_cli::Descriptor;

// Operating system codes.
inline constexpr int kWindows = 0, kLinux = 1, kMacos = 2;

enum class Manager : std::uint8_t {
  Winget = 0, Wsl, Brew, Apt, Dnf, Pacman, Snap, Npm, Pnpm, Bun, Script, Selfupdate,
};
const json::Words<Manager>& json_words(Manager);
std::string_view manager_word(Manager m);

// What must be present before a line may run in a tab.
enum class Requirement : std::uint8_t { Nothing = 0, Winget, Homebrew, Pnpm, Bun, Node };

struct InstallRow {
  std::vector<std::string> argv;
  std::optional<std::string> script_url;
  Requirement requirement = Requirement::Nothing;
  Manager manager = Manager::Script;
};

struct InstallLink {
  std::string label;
  std::string url;
  bool operator==(const InstallLink&) const = default;
  static const json::Record<InstallLink>& json_record();
};

struct InstallPlan {
  std::string action;  // "tab" or "copy"
  std::optional<Manager> manager;
  std::vector<std::string> argv;
  std::string command;
  std::optional<std::string> reason;
  bool needs_admin = false;
  std::optional<InstallLink> link;
  bool operator==(const InstallPlan&) const = default;
  static const json::Record<InstallPlan>& json_record();
};

// The plan of an agent or an ACP adapter: the seven keys, then four more.
struct AgentInstallPlan {
  std::string action;
  std::optional<Manager> manager;
  std::vector<std::string> argv;
  std::string command;
  std::optional<std::string> reason;
  bool needs_admin = false;
  std::optional<InstallLink> link;
  std::string kind;  // "install" or "update"
  bool pipe_to_shell = false;
  std::optional<std::string> script_url;
  std::optional<std::string> missing;  // "winget", "brew", "pnpm", "bun" or "node"
  bool operator==(const AgentInstallPlan&) const = default;
  static const json::Record<AgentInstallPlan>& json_record();
};

// What planning may look at; real_probes() is this machine's.
struct Probes {
  int os = kLinux;
  std::function<std::optional<std::string>(std::string_view program)> find;
  std::function<std::optional<std::string>(const char* name)> var;
  std::function<std::optional<std::string>(const std::string& path)> read_file;
};
Probes real_probes();

struct ShellTool {
  std::string_view id;
  std::string_view label;
  std::string_view summary;
  std::vector<std::pair<Manager, std::vector<std::string_view>>> rows;
  InstallLink link;
  bool terminal;
};
// git-bash, pwsh, wsl, windows-terminal, ghostty, fish, zsh, nu.
const std::vector<ShellTool>& tools();
const ShellTool* tool_by_id(std::string_view id);

struct AcpAdapter {
  std::string_view agent;
  std::string_view label;
  std::string_view package;
  std::string_view version;
  std::string_view program;
  InstallLink link;
};
const std::vector<AcpAdapter>& acp_adapters();
// The adapter of "acp-<agent>", or none.
const AcpAdapter* acp_adapter(std::string_view name);

// The arguments joined with spaces, control characters shown as '?'.
std::string render_command(const std::vector<std::string>& argv);
// A word of a shown command line: as it is, unless it is empty or holds a
// space, a quote, a backslash, "$", "&" or ";"; then between double quotes,
// each double quote inside preceded by a backslash. A tool's plan shows its
// line with these words.
std::string display_word(std::string_view word);

InstallRow brew_row(std::string_view name, bool cask);
InstallRow npm_row(std::string_view package, const std::vector<std::string>& extra);
InstallRow script_row(std::string_view url, bool windows, bool bash);

// An agent's candidate lines, in order of preference.
std::vector<InstallRow> agent_rows(std::string_view agent_id, int os);
bool requirement_met(Requirement r, int os, const Probes& probes);
// The first row whose requirement is met as a "tab" plan, else the first
// row as a "copy" plan with the reason of what is missing.
std::optional<AgentInstallPlan> finish_plan(const std::vector<InstallRow>& rows, const InstallLink& page,
                                            std::string_view kind, int os, const Probes& probes);

std::optional<AgentInstallPlan> agent_install_plan(const Descriptor& row, int os, const Probes& probes);
AgentInstallPlan agent_update_plan(const Descriptor& row, std::string_view source, std::string_view program_path,
                                   int os, const Probes& probes);
AgentInstallPlan acp_plan(const AcpAdapter& adapter, int os, const Probes& probes);
std::optional<InstallPlan> tool_plan(const ShellTool& tool, int os, const Probes& probes);

// "agent-update-<id>" and "agent-<id>": the agent row and "update" or
// "install".
std::optional<std::pair<const Descriptor*, std::string_view>> parse_agent_profile(std::string_view name);

// The copy-only line that installs the agent inside a WSL distribution.
std::optional<std::string> wsl_install_line(const Descriptor& row, std::string_view distro);

// The shells-and-terminals catalogue as the window shows it: per tool
// {id, label, summary, install}, install being its plan here (or null).
json::Value catalogue(const Probes& probes);
// The catalogue entry of a terminal program that can be installed from
// here (Ghostty, Windows Terminal); none for every other id.
std::optional<json::Value> terminal_offer(std::string_view id, const Probes& probes);

// The link of an agent's own page.
InstallLink agent_page(const Descriptor& row);

}  // namespace rez::shell_install
