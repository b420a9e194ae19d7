/*
 * Finds the folder to work in for a project id, from the most specific setting to the most
 * general. Two reserved ids are answered before the project store is asked, and a named repository
 * settles the matter before the project's own folders are tried. Configured folders pass through
 * existing_folder, so one that has vanished counts as not set and the next choice is tried.
 */
#include "terminals/terminal_control/project_folder.hpp"

#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "repo/repofs/repofs.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::terminal_control {

namespace fs = std::filesystem;

namespace {

// The canonical form of `path` when it is an existing folder.
std::optional<std::string> existing_folder(const fs::path& path) {
  // The error_code forms report a missing path or a denied access as an error instead of throwing.
  std::error_code ec;
  auto canon = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canon, ec) || ec) return std::nullopt;
  return canon.string();
}

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = std::string(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> resolve_project_folder(const fs::path& projects_root, const std::optional<std::string>& id_in,
                                                  const std::optional<std::string>& repository) {
  const auto id = trimmed(id_in);
  if (!id) return std::nullopt;
  if (*id == "__global__") {
    if (auto ws = config::load_workspace(config::store_for(projects_root))) {
      if (const auto& dir = ws->terminal.floating.working_dir; dir && !dir->empty())
        if (auto f = existing_folder(*dir)) return f;
    }
    return paths::home_dir().string();
  }
  if (*id == "__settings__") return paths::home_dir().string();
  auto p = project::get(projects_root, *id);
  if (!p) return std::nullopt;
  // A repository that is unknown or gone gives none and never falls back to the working folder. A
  // blank name counts as not given.
  if (auto repo = trimmed(repository)) {
    auto path = repofs::repository_path(*p, *repo);
    if (!path) return std::nullopt;
    return existing_folder(*path);
  }
  if (const auto& dir = p->meta.working_dir; dir && !dir->empty())
    if (auto f = existing_folder(*dir)) return f;
  if (auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, *id)) return *repo;
  if (auto own = project::project_dir(projects_root, *id)) return existing_folder(*own);
  return std::nullopt;
}

}  // namespace rez::terminal_control
