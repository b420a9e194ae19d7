#pragma once
// Choosing the one candidate meant among several by paths, names and
// times: the project (and application source folder) a file belongs to,
// the Antigravity conversation of a tab's folder, the recent agent
// sessions worth recording, the watches of one repository folder. Each is
// a pure test of one candidate; callers collect, sort and choose. Paths
// compare component by component (a trailing separator does not count,
// letter case does); texts compare exactly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rez::session_actions {

namespace fs = std::filesystem;

// Whether `folder`'s components are the first components of `path`.
bool folder_contains(const fs::path& folder, const fs::path& path);
// `target`'s components after `folder`'s, joined by "/" (every "\" made
// "/"); none when `folder` does not contain it or nothing is left.
std::optional<std::string> rel_path(const fs::path& folder, const fs::path& target);
// The number of components of a path.
std::size_t path_depth(const fs::path& p);

// A project as listed.
struct ProjectFolder {
  std::string id;
  fs::path folder;
  std::vector<fs::path> sources;  // its application source folders, in order
};
struct FolderMatch {
  std::size_t depth = 0;
  std::string project_id;
  std::string rel;  // empty for a target that is the folder itself
};

// The target is the project's folder or lies below it (no file system
// access).
std::optional<FolderMatch> project_by_folder(const ProjectFolder& p, const fs::path& target);
// The project's folder resolved (as written when it cannot be) holds the
// target below it.
std::optional<FolderMatch> project_by_resolved_folder(const ProjectFolder& p, const fs::path& target);
// The source folder resolves, is not the project's folder, and holds the
// target below it: its depth and the relative path.
std::optional<FolderMatch> source_folder_match(const fs::path& project_folder, const fs::path& source,
                                               const fs::path& target);
// The deepest of the project's sources that holds the target (the last of
// equal depths), with the project's id.
std::optional<FolderMatch> project_source_match(const ProjectFolder& p, const fs::path& target);

// An agent session found by the scan of the agents' own session folders.
struct ScannedSession {
  std::string agent;  // "claude", "codex", "antigravity", ...
  std::string session_id;
  std::optional<fs::path> cwd;
  std::int64_t last_activity_ms = 0;
};
// An Antigravity session of the tab's folder touched since the tab opened
// (250 ms of slack before it).
bool is_tab_conversation(const ScannedSession& s, const fs::path& tab_folder, std::int64_t opened_ms);
// Touched since the cutoff, with an id of 1 to 64 ASCII letters, digits,
// "-" or "_".
bool is_recent_session(const ScannedSession& s, std::int64_t cutoff_ms);
// The agent-change recorder's cutoff: nine hours before now.
inline constexpr std::int64_t kRecentSessionWindowMs = 32'400'000;

// A worktree watch's repository folder is present and is `repo`.
bool watch_is_for(const std::optional<fs::path>& watch_repo, const fs::path& repo);

}  // namespace rez::session_actions
