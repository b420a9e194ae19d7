#pragma once
// Where a project's code is worked on and which applications it holds: the
// project's plain folder and code folder, its working root, and its targets
// resolved from the targets file, this machine's part and its scope.
// Reads the document and the disk only; writes nothing (the settings
// pseudo-project's folder is made when missing).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::resolve {

namespace fs = std::filesystem;

// Whether the folder holds a `.git` entry (a folder, or a file as in a
// linked worktree); links are followed, errors count as absent.
bool is_git_checkout(const fs::path& folder);

// The project's own folder when it works without git: none when it has a
// repository; else its working folder (or, without one, an absolute
// repository text) made canonical, when that is an existing folder that is
// not a git checkout.
std::optional<fs::path> plain_project_folder(const project::Meta& meta);
// The repository folder when there is one, else the plain folder.
std::optional<fs::path> project_code_folder(const project::Meta& meta);

// ---- the working root -----------------------------------------------------

struct WorktreeChoice {
  enum class Kind { None, Selected, Named };
  Kind kind = Kind::None;
  std::string text;
  static WorktreeChoice none() { return {}; }
  // Blank text counts as none.
  static WorktreeChoice named(std::string_view t);
  static WorktreeChoice selected(std::string_view t);
};

enum class RootMode { Default, WorkingDirFirst };

struct Root {
  fs::path folder;
  std::string from;  // "worktree", "repository", "workingDir", "functions", "home"
};

Result<Root> target_working_dir(const project::Meta& meta, const WorktreeChoice& choice,
                                RootMode mode = RootMode::Default);

// ---- the targets ----------------------------------------------------------

struct ResolvedApp {
  project::targets::App app;
  std::string from;  // "file", "project", "file+project", "scope", "implicit"
  fs::path dir;
};

struct TargetsFileState {
  fs::path path;  // absolute
  bool exists = false;
  std::optional<std::string> error;
};

struct ResolvedTargets {
  std::string project_id;
  fs::path root;
  std::string root_from;
  TargetsFileState file;
  std::vector<ResolvedApp> apps;
  std::vector<std::string> scope;
  std::optional<std::string> current;
  std::string current_from;  // "chosen", "scope", "only", "none"
  std::optional<std::string> current_problem;
  std::string folder = ".";
  fs::path dir;
  std::optional<std::string> repository;

  const ResolvedApp* find(std::string_view id) const;
};

// The file's applications ("file"), overridden field by field or extended
// ("file+project", "project") by the project's; folders cleaned; no dir.
std::vector<ResolvedApp> merge_apps(const std::vector<project::targets::App>& file,
                                    const std::vector<project::targets::App>& project);

// Never fails: problems are reported inside.
ResolvedTargets resolve_targets(const project::Meta& meta, const Root& root);

// The default-mode root, then its targets; or the root's sentence.
Result<ResolvedTargets> target_working_dir_checked(const project::Meta& meta, const WorktreeChoice& choice);

// What the targets resolve for the project, as the app-folder and
// check-runs answers carry it: {root, rootFrom, app, appFrom, folder, dir,
// problem}; null when its working root does not resolve.
json::Value target_view(const project::Meta& meta);

// The last '/'-part of a folder as an application id: ASCII letters lowered,
// digits kept, the rest separators; at most 40; "app" when nothing is left.
std::string app_id_for_folder(std::string_view folder);

// "." gives the base itself; anything else is joined to it.
fs::path join_unless_dot(const fs::path& base, std::string_view rel);

// Whether folder F covers folder S: F is ".", S is F, or S is inside F.
bool folder_covers(std::string_view f, std::string_view s);

}  // namespace rez::resolve
