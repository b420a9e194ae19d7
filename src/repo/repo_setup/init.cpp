// A project's own repository: made in its fixed place (POST
// /api/projects/:id/repo/init) or started in the folder the project already
// works in (POST …/repo/init-here). Both initialise through git::init, the
// one folder initialisation (main as the first branch).
#include <system_error>

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/ops.hpp"
#include "repo/repo_setup/code_location.hpp"
#include "repo/repo_setup/failure.hpp"
#include "repo/repo_setup/routes.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktrees/scan.hpp"
#include "service/bus/bus.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repo_setup {

namespace fs = std::filesystem;

namespace {

// The shared answer of both init routes; created is false when a repository was already there.
json::Value made(const fs::path& folder, bool created) {
  return json::Value(json::Object{{"repo", json::Value(folder.string())}, {"created", json::Value(created)}});
}

// The repository's folder: <project>/repo when it holds .git already; else
// <code folder>/<id> when the project or the workspace names a code folder;
// else <project>/repo.
Result<fs::path> init_folder(const fs::path& root, const project::Project& p) {
  return code_folder::repo_dir(root, p.meta.id, &p.meta);
}

// Loads the project again instead of taking the caller's copy, so the save starts from what is
// stored after git has run. It returns a plain Status, which the handlers turn into an answer
// through by_text.
Status record(const ProjectSide& s, const fs::path& root, std::string_view id, const fs::path& folder,
              bool clear_working_dir) {
  if (!s.save) return fail("the project model is not here");
  auto p = project_reads::get(root, id);
  if (!p) return std::unexpected(std::move(p.error()));
  p->meta.repo = folder.string();
  // Once repo names the folder, a working_dir left in place would be a second setting for the same
  // thing.
  if (clear_working_dir) p->meta.working_dir.reset();
  return s.save(root, *p);
}

// Can be repeated: the first call initialises and answers created true, while a second finds .git,
// skips git and the changelog, saves the same folder again and answers created false.
Result<json::Value, api::Failure> post_init(api::Context& cx, const api::Param<"id">& id) {
  const ProjectSide s = project_side();
  const fs::path root = cx.state().root;
  auto p = project_reads::get(root, id.value);
  if (!p) return std::unexpected(by_text(std::move(p.error().message)));
  auto folder = init_folder(root, *p);
  if (!folder) return std::unexpected(by_text(std::move(folder.error().message)));
  std::error_code ec;
  // Succeeds quietly when the folder already exists. The error_code form reports failure without
  // throwing, and that failure is a 500 because the request itself was not at fault.
  fs::create_directories(*folder, ec);
  if (ec)
    return std::unexpected(api::Failure(api::error_refusal(500, "create " + folder->string() + ": " + ec.message())));
  // Must be read before git::init, since afterwards the folder has its .git and a new repository
  // could not be told from an old one.
  const bool created = !resolve::has_git_dir(*folder);
  if (created)
    if (auto init = git::init(*folder); !init) return std::unexpected(by_text(std::move(init.error().message)));
  if (auto saved = record(s, root, id.value, *folder, false); !saved)
    return std::unexpected(by_text(std::move(saved.error().message)));
  if (created && s.changelog)
    if (auto logged = s.changelog(root, id.value, "repo_init", json::Value(json::Object{})); !logged)
      return std::unexpected(by_text(std::move(logged.error().message)));
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  return made(*folder, created);
}

// Absent, empty and all-blank values come back as the same empty string, so callers need only one
// test.
std::string blank_trimmed(const std::optional<std::string>& v) { return std::string(text::trim(v.value_or(""))); }

// Works in the folder the project already names and never makes one, unlike post_init, which
// creates its folder when needed.
Result<json::Value, api::Failure> post_init_here(api::Context& cx, const api::Param<"id">& id) {
  const ProjectSide s = project_side();
  const fs::path root = cx.state().root;
  auto p = project_reads::get(root, id.value);
  if (!p) return std::unexpected(by_text(std::move(p.error().message)));
  // A project whose repo already resolves is answered at once, with no save, changelog entry or
  // notice.
  if (auto resolved = resolve::project_repo_path(p->meta.repo, std::nullopt, id.value))
    return made(fs::path(*resolved), false);
  // working_dir wins over repo. With working_dir "  " and repo "/w/a", the first trims to nothing
  // and "/w/a" is chosen; with both blank the request is refused.
  std::string chosen = blank_trimmed(p->meta.working_dir);
  if (chosen.empty()) chosen = blank_trimmed(p->meta.repo);
  if (chosen.empty())
    return std::unexpected(api::Failure(api::error_refusal(
        400, "project '" + id.value + "' has no folder of its own to start version control in; POST /api/projects/" +
                 id.value + "/repo/init makes a new repository for it")));
  const fs::path folder(chosen);
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(api::Failure(api::error_refusal(400, "there is no directory at " + chosen)));
  // The chosen folder can hold .git even though the project did not resolve to it. Then git is
  // left alone and only the project's record changes.
  const bool created = !resolve::has_git_dir(folder);
  if (created)
    if (auto init = git::init(folder); !init) return std::unexpected(by_text(std::move(init.error().message)));
  // Passing true moves the choice: the folder is stored as repo and working_dir is cleared.
  if (auto saved = record(s, root, id.value, folder, true); !saved)
    return std::unexpected(by_text(std::move(saved.error().message)));
  // Logged under the same name as post_init; the "here" argument is what tells the two apart.
  if (created && s.changelog)
    if (auto logged = s.changelog(root, id.value, "repo_init", json::Value(json::Object{{"here", json::Value(true)}}));
        !logged)
      return std::unexpected(by_text(std::move(logged.error().message)));
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  // Sent after the save, so a listener that reads the project on this notice finds the new repo.
  // It goes out even when created is false.
  bus::notify_project(id.value, "git");
  return made(folder, created);
}

}  // namespace

void init_router(api::Routes& routes) {
  routes.post("/api/projects/:id/repo/init", &post_init);
  routes.post("/api/projects/:id/repo/init-here", &post_init_here);
}

}  // namespace rez::repo_setup
