#pragma once
// Whether each agent program is on this computer, where, which version it
// reports, how it was installed, and the newest version its npm package has
// published; the log of installs and updates the window ran. The caches
// (statuses 5 s, versions while the program file is unchanged, newest
// versions 6 h) live for the process, each behind its own lock, never held
// while a program runs or the registry is asked.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_cli/records.hpp"

namespace rez::agent_cli {

// How the checks reach the system; real_probe() is this machine's.
struct ProbeEnv {
  int os = 1;  // 0 Windows, 1 Linux, 2 macOS
  std::function<ProgramSearch(std::string_view name)> search;
  // Standard output within 5 s; none when it could not run, timed out or
  // printed only white space.
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>
      run_version;
  std::function<std::vector<std::string>()> wsl_distros;
  std::function<std::optional<std::string>(const std::string& distro, const std::string& name)> wsl_which;
  // The file's modification time (nanoseconds), none when it cannot be read.
  std::function<std::optional<std::int64_t>(const std::string& path)> modified_time;
};
ProbeEnv real_probe();
// A machine on which nothing is installed: no folder searched, only the
// name tried, nothing found, no output, no WSL distribution, no file time.
// What an agent whose check crashed is given instead.
struct EmptyProbeEnv : ProbeEnv {
  EmptyProbeEnv();
};

// Where a program was installed from, by its path: "winget", "scoop",
// "brew", "bun", "pnpm", "npm", "snap", "native", "system" or "unknown".
std::string install_source(std::string_view path);

// An agent program's install source, and whether it differs from the one
// the last look at the same agent saw (never at the first look).
struct InstallSource {
  std::string source;
  bool changed = false;
};
// The install source of `row`'s program found at `path`, remembered as the
// agent's last seen for the life of the process. A changed source drops the
// kept status list, which describes the earlier install (the versions stay:
// they are kept per program path).
InstallSource install_source(const Descriptor& row, std::string_view path);

// The first word of a program's output that looks like a version.
std::optional<std::string> version_word(std::string_view output);
// The numbers of a version text ("2.0.14-beta.1" gives 2, 0, 14).
std::vector<std::uint64_t> version_numbers(std::string_view version);
// Whether `installed` gives numbers that compare lower than `latest`'s.
bool older_than(std::string_view installed, std::string_view latest);

// One agent: `ask` allows running the program for its version, `wsl` looks
// for a missing program inside WSL (Windows only).
AgentCliStatus check_agent(const ProbeEnv& probe, const Descriptor& row, bool ask, bool wsl);

// Every agent in catalogue order, each checked on its own thread, versions
// asked; a list made less than 5 s ago is answered again unless `recheck`.
std::vector<AgentCliStatus> statuses(bool recheck);
std::vector<AgentCliStatus> statuses(const ProbeEnv& probe, bool recheck);
// The same without running any program; when a version is pending, starts
// one background full check (never two at once).
std::vector<AgentCliStatus> quick_statuses();
std::vector<AgentCliStatus> quick_statuses(const ProbeEnv& probe);
// Whether the background full check runs now.
bool background_check_running();
// Empties the status and version caches (not the newest-version cache).
void forget_statuses();

// ---- newest published versions -------------------------------------------------

// The registry address: REZ_NPM_REGISTRY when set and not empty, else the
// public npm registry.
std::string npm_registry();
// The registry's "/<package>/latest" document's version; none when the
// registry does not answer in 10 s or the document has none.
std::optional<std::string> fetch_latest(const std::string& package);

using Fetcher = std::function<std::optional<std::string>(const std::string& package)>;

struct LatestEntry {
  std::optional<std::string> version;  // none: the fetch failed
  std::int64_t at_ms = 0;              // monotonic
};
// A fresh entry: a version at most 6 h old, a failure at most 10 min old.
std::optional<LatestEntry> latest_cached(const std::string& package);
// One entry per agent from the cache (nothing is fetched).
std::vector<AgentLatest> latest_items(const std::map<std::string, std::string>& installed);
// Fetches the packages without a fresh entry (one thread each), stores the
// answers, then answers latest_items.
std::vector<AgentLatest> latest_versions(const Fetcher& fetch, const std::map<std::string, std::string>& installed);
// Empties the newest-version cache (tests).
void forget_latest();

// ---- the install log -----------------------------------------------------------

// agent-installs.jsonl under $XDG_DATA_HOME (when set and not empty), else
// home/.local/share.
std::filesystem::path install_log_path();
// The lines that read, in file order; a missing file gives none.
std::vector<InstallLine> read_install_log();
// After an install or update tab of an agent ended: checks the agent again
// (asking its version) and appends the line, keeping the last 200; `exit`
// none when the run gave no exit code.
InstallLine record_install(const ProbeEnv& probe, const Descriptor& row, std::string kind, std::string command,
                           std::optional<std::int32_t> exit, std::optional<std::string> before);

}  // namespace rez::agent_cli
