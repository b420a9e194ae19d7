/*
 * Turns what a request says about a project's code into real folders and files on disk. One half
 * finds a folder: the project's root or one of its worktrees. The other half takes a path against
 * such a folder and checks that it still lies inside. Paths are resolved before they are compared,
 * so a link or a `..` is judged by where it leads. Refusals come back as values with a sentence to
 * show.
 */
#include "repo/repofs/repofs.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktrees/registry.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repofs {

namespace fs = std::filesystem;

namespace {

// Blank text, a path that does not exist and a path to a plain file all give none, so callers can
// simply try the next candidate.
std::optional<fs::path> existing_dir(const std::string& text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(std::string(t)), ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

}  // namespace

// Candidates are tried in falling order, and one that is gone is passed over without an error. If
// the selected worktree was deleted and the working folder is still there, the working folder is
// the answer.
Result<fs::path> resolve_root(const fs::path& projects_root, const project::Project& p,
                              const worktrees::Registry* registry) {
  // The pseudo-projects have no folder of their own: the settings work in
  // the functions folder, the global scope in the home folder.
  if (p.meta.id == "__settings__") return project::functions_dir();
  // Tested after the exact id above, so "__settings__" never ends up in the home folder.
  if (project::is_settings_key(p.meta.id)) {
    if (auto d = existing_dir(paths::home_dir().string())) return *d;
    return fail("the home folder is not known");
  }
  // The registry may be null; the person's selection is then left out of the search.
  if (registry)
    if (auto sel = registry->selected(p.meta.id))
      if (auto d = existing_dir(*sel)) return *d;
  if (p.meta.working_dir)
    if (auto d = existing_dir(*p.meta.working_dir)) return *d;
  if (p.meta.repo)
    if (auto d = existing_dir(*p.meta.repo)) return *d;
  if (auto d = existing_dir((projects_root / p.meta.id).string())) return *d;
  return fail("project '" + p.meta.id + "' has no folder on this computer");
}

Result<fs::path> repository_path(const project::Project& p, std::string_view worktree) {
  auto repo = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id);
  if (!repo) return fail(repo.error().message);
  auto listed = worktrees::list_worktrees(*repo);
  if (!listed) return fail(listed.error().message);
  const std::string name(worktree);
  std::error_code ec;
  const fs::path named = fs::canonical(fs::path(name), ec);
  // A branch name such as `main` is a relative path too, and could match a folder below the
  // process's current one. Only an absolute name is therefore compared as a folder.
  const bool names_folder = !ec && fs::path(name).is_absolute();
  for (const auto& w : *listed) {
    std::error_code wec;
    const fs::path here = fs::canonical(fs::path(w.path), wec);
    // Git can still list a worktree whose folder was deleted; it cannot be resolved and is
    // skipped.
    if (wec) continue;
    // The first match in git's order wins, whether by folder, folder name or branch. A detached
    // worktree has no branch to compare.
    if ((names_folder && here == named) || here.filename() == name || (w.branch && *w.branch == name)) return here;
  }
  return fail("'" + name + "' is not a worktree of this project's repository");
}

Result<fs::path> confine(const fs::path& root, std::string_view rel) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail("could not resolve the project root: " + ec.message());
  const fs::path r{std::string(rel)};
  // Joining an absolute path onto `base` would replace `base` altogether, and so can a path with a
  // root name such as `C:x` on Windows.
  if (r.is_absolute() || r.has_root_name()) return fail("'" + std::string(rel) + "' is not a relative path");
  // The part that exists is resolved through its links and the rest is only normalised, so a file
  // yet to be made can be named. With base `/w`, `../x` becomes `/x` and is refused below.
  const fs::path joined = fs::weakly_canonical(base / r, ec);
  if (ec) return fail("'" + std::string(rel) + "' cannot be resolved: " + ec.message());
  if (!is_inside(base, joined)) return fail("'" + std::string(rel) + "' leads outside " + base.string());
  return joined;
}

// The tests on the text come first, then those on the resolved path, and the file's existence
// last. A path outside the root is thus refused in the same words whether or not something is
// there.
Status check_repo_file(const fs::path& root, std::string_view path) {
  const std::string t(text::trim(path));
  if (t.empty()) return fail("no file path given");
  if (tree_files::has_git_segment(t)) return fail("refusing to touch a .git directory");
  auto base = tree_files::canonical_root(root);
  if (!base) return fail(std::move(base.error().message));
  const fs::path given{t};
  std::error_code ec;
  // Links are resolved as far as the path exists; the rest is taken as
  // written, so a missing file below a link out is still refused as out.
  const fs::path c = fs::weakly_canonical(given.is_absolute() ? given : *base / given, ec);
  if (ec || !is_inside(*base, c)) return fail("'" + t + "' escapes the project root — refusing");
  // The earlier test sees only the name as written; a link with another name can lead into the git
  // folder, so the resolved path is tested as well.
  if (auto git = tree_files::root_git_dir(*base); git && is_inside(*git, c))
    return fail("refusing to touch a .git directory");
  if (auto guarded = tree_files::guard_settings_folder(c); !guarded) return guarded;
  // The error code only keeps `status` from throwing. A missing file shows in the returned type,
  // which the next two lines read.
  const fs::file_status st = fs::status(c, ec);
  if (!fs::exists(st)) return fail("no such file: " + t);
  if (!fs::is_regular_file(st)) return fail("'" + t + "' is not a file");
  return {};
}

}  // namespace rez::repofs
