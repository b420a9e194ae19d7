/*
 * Decides where a project's scaffold goes, reports how far it has come, and stores a new choice.
 * `resolve_target` is the shared rule: an existing repository without commits is used as it is,
 * otherwise a folder named after the project. `state` reads that target and the run script for
 * display, while `configure` checks the request in full before it creates the folder, saves the
 * choice and adds a journal line. The generator is not run here; the script in the returned state
 * does that.
 */
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "project/scaffold/scaffold.hpp"
#include "project/scaffold/script.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::scaffold {

namespace {

// Gives the configured repository only if it is usable: a path that is blank, not a folder or
// without a git directory counts as none, not as an error.
std::optional<fs::path> existing_repo(const project::Meta& m) {
  if (!m.repo) return std::nullopt;
  const std::string_view t = text::trim(*m.repo);
  if (t.empty()) return std::nullopt;
  const fs::path p{std::string(t)};
  std::error_code ec;
  if (!fs::is_directory(p, ec) || !resolve::has_git_dir(p)) return std::nullopt;
  return p;
}

bool has_entries(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  return fs::directory_iterator(folder, ec) != fs::directory_iterator();
}

Refusal refusal(std::uint16_t status, std::string text) { return Refusal{status, std::move(text)}; }
// The status is read from the wording: a message containing "no such" becomes 404, anything else
// 400. Changing the store's messages can therefore change the status.
Refusal store_error(std::string text) {
  return refusal(text.find("no such") != std::string::npos ? 404 : 400, std::move(text));
}

}  // namespace

// Looks only at the top level, for a known project file or any .csproj. `count_git` is off for an
// existing repository, where .git was there before the generator.
bool looks_scaffolded(const fs::path& folder, bool count_git) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  for (const char* name : {"package.json", "Cargo.toml", "pyproject.toml", "go.mod"})
    if (fs::exists(folder / name, ec)) return true;
  if (count_git && fs::exists(folder / ".git", ec)) return true;
  // Advancing with an error code ends the loop on failure instead of throwing, and the answer is
  // then no.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".csproj") return true;
  return false;
}

// Empty means without commits, whatever files lie in the folder. git log fails in such a
// repository, so a failed call counts as empty too.
bool repo_is_empty(const fs::path& folder) {
  auto out = git::output(folder, {"log", "-1", "--format=%H"});
  if (!out || !out->ok) return true;
  return text::trim(out->text).empty();
}

// For project "p1" this is <root>/p1/p1 if that exists already. Otherwise it is "p1" inside the
// configured code folder, and <root>/p1/p1 again when none is set. Checking the existing folder
// first keeps a project in place when the code folder setting changes later.
Result<fs::path> target_dir(const fs::path& projects_root, const project::Meta& meta) {
  auto dir = project::project_dir(projects_root, meta.id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path own = *dir / meta.id;
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  auto code = code_folder::resolve(projects_root, meta);
  if (!code) return std::unexpected(code.error());
  // With no code folder set, the project's own folder holds its code.
  if (!*code) return own;
  return **code / meta.id;
}

Result<Target> resolve_target(const fs::path& projects_root, const project::Meta& meta) {
  if (auto repo = existing_repo(meta); repo && repo_is_empty(*repo)) return Target{*repo, true};
  auto dir = target_dir(projects_root, meta);
  if (!dir) return std::unexpected(dir.error());
  return Target{*dir, false};
}

const json::Record<ScaffoldState>& ScaffoldState::json_record() {
  using S = ScaffoldState;
  static const auto r = json::record<S>("ScaffoldState", json::field("spec", &S::spec),
                                        json::field("target", &S::target), json::field("done", &S::done),
                                        json::field("script", &S::script),
                                        json::field("error", &S::error).skip_if_empty());
  return r;
}

// Problems do not fail the call: a target error is put in `error`, and a refused script just
// leaves `script` unset, as happens once the folder has content.
json::Value state(const fs::path& projects_root, const project::Meta& meta) {
  ScaffoldState st;
  if (meta.scaffold) {
    st.spec = json::to_value(*meta.scaffold);
    auto target = resolve_target(projects_root, meta);
    if (target) {
      st.target = target->folder.string();
      // In a folder of the project's own, .git counts as done, since the script creates one there.
      st.done = looks_scaffolded(target->folder, !target->into_existing);
    } else {
      st.error = target.error().message;
    }
    auto script = run_scripts::scaffold_script(projects_root, meta);
    if (script) st.script = run_scripts::to_json(*script);
  }
  return json::to_value(st);
}

Result<json::Value, Refusal> configure(const fs::path& projects_root, std::string_view id, const Request& req) {
  auto there = project::exists(projects_root, id);
  if (!there) return std::unexpected(store_error(there.error().message));
  if (!*there) return std::unexpected(refusal(404, "no such project: " + std::string(id)));
  auto project = project::get(projects_root, id);
  if (!project) return std::unexpected(store_error(project.error().message));
  // A reference into `project`, which must outlive it.
  const project::Meta& meta = project->meta;
  auto def = find_scaffolder(req.scaffolder);
  if (!def) return std::unexpected(refusal(400, def.error().message));
  if (auto missing = availability(*def)) return std::unexpected(refusal(400, *missing));
  auto pm = resolve_package_manager(*def, req.package_manager);
  if (!pm) return std::unexpected(refusal(400, pm.error().message));
  // Absent flags are allowed and stand for the defaults; given ones must each match a flag of this
  // scaffolder.
  if (req.flags)
    for (const auto& f : *req.flags)
      if (std::none_of(def->flags.begin(), def->flags.end(), [&](const FlagDef& d) { return d.id == f; }))
        return std::unexpected(refusal(400, "unknown flag '" + f + "' for scaffolder '" + def->id + "'"));

  Target target;
  // Replacing skips the repository check and always aims at the project's own folder, never at the
  // current repository.
  if (req.replace) {
    auto dir = target_dir(projects_root, meta);
    if (!dir) return std::unexpected(refusal(400, dir.error().message));
    target = Target{*dir, false};
  } else {
    const auto repo = existing_repo(meta);
    // A repository with commits is a conflict, because saving would point the project at another
    // folder. The refusal names both, so the caller can decide.
    if (repo && !repo_is_empty(*repo)) {
      auto dir = target_dir(projects_root, meta);
      if (!dir) return std::unexpected(refusal(400, dir.error().message));
      return std::unexpected(refusal(
          409, "this project already has a repository at " + repo->string() + " — scaffolding into " + dir->string() +
                   " would silently repoint it there. POST again with \"replace\": true to do that anyway, or point "
                   "this scaffold at an empty repo first."));
    }
    auto t = resolve_target(projects_root, meta);
    if (!t) return std::unexpected(refusal(400, t.error().message));
    target = *t;
  }
  if (target.into_existing) {
    if (looks_scaffolded(target.folder, false))
      return std::unexpected(refusal(409, target.folder.string() + " already looks scaffolded — delete its contents to scaffold again"));
  } else {
    if (has_entries(target.folder))
      return std::unexpected(refusal(409, target.folder.string() + " already has content — delete it to scaffold again"));
    std::error_code ec;
    // Made only after every check has passed. The run script relies on it, as it may start in this
    // folder or beside it.
    fs::create_directories(target.folder, ec);
    if (ec) return std::unexpected(refusal(400, "create " + target.folder.string() + ": " + ec.message()));
  }
  project::ScaffoldSpec spec{req.scaffolder, req.package_manager, req.flags};
  auto saved = project::edit_maybe(projects_root, id, "scaffold_set", [&](project::Project& p) -> Result<project::Edit> {
    // An existing repository is already the project's, so only a folder of its own changes the
    // setting.
    if (!target.into_existing) p.meta.repo = target.folder.string();
    p.meta.scaffold = spec;
    return project::Edit{json::Value(), true, false};
  });
  if (!saved) return std::unexpected(store_error(saved.error().message));
  // The scaffold stays set when its journal line cannot be written.
  (void)changelog::append(projects_root, id, "scaffold_set", json::Object{{"scaffolder", json::to_value(spec)}});
  // Built from the saved record, since the one read earlier has neither the new scaffold nor the
  // new repository.
  return state(projects_root, saved->meta);
}

}  // namespace rez::scaffold

REZ_JSON_RECORD(rez::scaffold::ScaffoldState);
