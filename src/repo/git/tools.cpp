/*
 * Finds which of a fixed set of git desktop programs are installed and starts one on a repository
 * folder. desktop_tools tests the paths from tool_candidates for each known program and keeps the
 * result for a short time under a lock. open_in_tool takes the program's path from that same
 * result, so what it starts matches what was last listed.
 */
#include "repo/git/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::git {

namespace fs = std::filesystem;

const json::Record<DesktopTool>& DesktopTool::json_record() {
  static const auto r = json::record<DesktopTool>(
      "GitTool", json::field("id", &DesktopTool::id), json::field("name", &DesktopTool::name),
      json::field("installed", &DesktopTool::installed), json::field("path", &DesktopTool::path),
      json::field("installUrl", &DesktopTool::install_url));
  return r;
}

namespace {

struct Known {
  // The program is the file name looked for in each folder; flatpak is a second name, tried only
  // in the Flatpak export folders. The rows' order is the order of the list shown.
  std::string_view id, name, program, flatpak, url;
};
constexpr Known kTools[] = {
    {"sublime-merge", "Sublime Merge", "smerge", "com.sublimemerge.App", "https://www.sublimemerge.com/download"},
    {"gitkraken", "GitKraken", "gitkraken", "com.axosoft.GitKraken", "https://www.gitkraken.com/download"},
    {"gitg", "gitg", "gitg", "org.gnome.gitg", "https://flathub.org/apps/org.gnome.gitg"},
};

bool startable(const fs::path& p) {
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because a directory with its search bit set would pass access too.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> found(const Known& t) {
  for (const auto& c : tool_candidates(t.program, t.flatpak))
    if (startable(c)) return c.string();
  return std::nullopt;
}

constexpr auto kFresh = std::chrono::seconds(30);

}  // namespace

std::vector<fs::path> tool_candidates(std::string_view program, std::string_view flatpak_id) {
  std::vector<fs::path> out;
  const std::string path = env::text("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty piece, as in "/usr/bin::/bin", would mean the current folder to a shell. It is
    // skipped, so a program is not picked up from wherever the process happens to run.
    if (!dir.empty()) out.push_back(fs::path(dir) / program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const fs::path home = paths::home_dir();
  std::vector<fs::path> exports;
  if (!home.empty()) {
    out.push_back(home / ".local/bin" / program);
    exports.push_back(home / ".local/share/flatpak/exports/bin");
  }
  exports.push_back("/var/lib/flatpak/exports/bin");
  for (const auto& e : exports) {
    out.push_back(e / program);
    if (!flatpak_id.empty()) out.push_back(e / flatpak_id);
  }
  return out;
}

std::vector<DesktopTool> desktop_tools() {
  static std::mutex lock;
  static std::optional<std::chrono::steady_clock::time_point> taken;
  static std::vector<DesktopTool> kept;
  // Held during the whole search, so callers arriving together wait for one detection and share
  // it. They get copies, which stay valid after the next refresh.
  std::lock_guard hold(lock);
  const auto now = std::chrono::steady_clock::now();
  // A program installed or removed just after a detection can be reported wrongly for up to 30 s.
  // The steady clock keeps changes to the system time from stretching that.
  if (taken && now - *taken < kFresh) return kept;
  std::vector<DesktopTool> list;
  for (const auto& t : kTools) {
    DesktopTool d{std::string(t.id), std::string(t.name), false, found(t), std::string(t.url)};
    d.installed = d.path.has_value();
    list.push_back(std::move(d));
  }
  kept = list;
  taken = now;
  return list;
}

Status open_in_tool(const fs::path& folder, std::string_view id) {
  const Known* row = nullptr;
  for (const auto& t : kTools)
    if (t.id == id) row = &t;
  // The id is checked against the table first, so an unknown id and a known program that is
  // missing give different messages.
  if (!row) return fail("unknown tool '" + std::string(id) + "'");
  std::optional<std::string> program;
  for (const auto& d : desktop_tools())
    if (d.id == id) program = d.path;
  if (!program) return fail(std::string(row->name) + " is not installed");
  launch::Command cmd(*program, {folder.string()});
  cmd.in = cmd.out = cmd.err = launch::Stdio::Null;
  cmd.new_session = true;
  // A program removed since the last detection still has a path here and ends up in this failure.
  auto started = launch::spawn_in_job_blocking(cmd);
  if (!started) return fail("could not launch " + std::string(row->name) + ": " + started.error());
  // The program lives on its own: its group is not ended with the guard.
  launch::release_job(started->job);
  return {};
}

}  // namespace rez::git
