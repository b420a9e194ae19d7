/*
 * Answers two requests: one lists the terminal programs of this computer, the other opens a folder
 * in one of them. The open request first turns its body into one folder, either through a project
 * and its repository or from an absolute path. It then settles which terminal to ask for, launches
 * it and reports what was started. A refused folder or terminal name returns before anything is
 * launched. Both handlers share one lookup of the pinned terminal, which the open request uses
 * only when its body names none.
 */
#include "terminals/external_terminal/routes.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "project/project_store/existing.hpp"
#include "v2/project_records/ids.hpp"
#include "repo/repofs/repofs.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "terminals/terminal_programs/external_terminal.hpp"
#include "control/errors/errors.hpp"

namespace rez::external_terminal {

namespace {

namespace fs = std::filesystem;

// What to open: a project (optionally a worktree of it and a folder inside),
// or an absolute folder; and in which terminal.
struct OpenBody {
  std::optional<std::string> project_id;
  std::optional<std::string> worktree;
  std::optional<std::string> path;
  std::optional<std::string> terminal;
  // True makes path a full path on this machine and leaves projectId and worktree unread.
  bool absolute = false;
  static const json::Record<OpenBody>& json_record() {
    // Each field is defaulted, so an empty body decodes and the handler, not the decoder, says
    // what is missing.
    static const auto r = json::record<OpenBody>(
        "OpenBody", json::field("projectId", &OpenBody::project_id).defaulted(),
        json::field("worktree", &OpenBody::worktree).defaulted(), json::field("path", &OpenBody::path).defaulted(),
        json::field("terminal", &OpenBody::terminal).defaulted(),
        json::field("absolute", &OpenBody::absolute).defaulted());
    return r;
  }
};

using Answer = Result<json::Value, api::Failure>;

// A refusal goes out as {"error": sentence} under its status.
std::unexpected<api::Failure> refuse(std::string sentence, std::uint16_t status = 400) {
  return std::unexpected(api::error_body(status, std::move(sentence)));
}

// A text that is absent or blank counts as not given.
std::optional<std::string> given(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Settles the base folder first, then the path inside it. A path that is not a folder gives its
// parent, so "file.txt" opens the root and "sub/not-yet.txt" opens sub.
Result<fs::path, api::Failure> project_folder(api::Context& cx, const std::string& id,
                                              const std::optional<std::string>& worktree,
                                              const std::optional<std::string>& path) {
  project::Project p;
  // A settings key is not looked up among the stored projects; a record holding only the id takes
  // the project's place below.
  if (project::is_settings_key(id)) {
    p.meta.id = id;
  } else {
    auto loaded = project::get_existing(cx.state().root, id);
    if (!loaded) {
      // The status comes from the error's text, so an unknown project answers 404 instead of the
      // default 400.
      const api::ApiError e = api::from_text(loaded.error().message);
      return refuse(e.message, e.status);
    }
    p = std::move(*loaded);
  }
  // A placeholder failure, because the Result needs some value; each branch below replaces it.
  Result<fs::path> base = fail(std::string());
  // The worktree is asked first, so it wins over the settings folder when both apply.
  if (worktree)
    base = repofs::repository_path(p, *worktree);
  else if (project::is_settings_key(id))
    base = fs::path(project::functions_dir());
  else
    base = repofs::resolve_root(cx.state().root, p, cx.state().worktrees.get());
  if (!base) return refuse(base.error().message);
  std::error_code ec;
  // Links in the root are resolved before the path is held against it. If that fails, the base is
  // used as it stands.
  fs::path root = fs::canonical(*base, ec);
  if (ec) root = *base;
  if (!path || *path == ".") return root;
  auto confined = repofs::confine(root, *path);
  if (!confined) return refuse("path: " + confined.error().message);
  if (fs::is_directory(*confined, ec)) return *confined;
  const fs::path parent = confined->parent_path();
  // If the path comes out as the root itself and that is no folder, its parent lies above the root
  // and must not be opened.
  if (repofs::is_inside(root, parent)) return parent;
  return refuse("'" + *path + "' is not a folder");
}

// Gives the real folder behind a full path, with links resolved. A file gives the folder that
// holds it, but unlike a project's path it has to exist.
Result<fs::path, api::Failure> absolute_folder(const std::optional<std::string>& path) {
  if (!path) return refuse("path is required");
  // The length 3 is spelled out because a plain C string would end at its leading null byte and
  // leave nothing to search for.
  if (!fs::path(*path).is_absolute() || path->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    return refuse("path must be an absolute folder");
  std::error_code ec;
  const fs::path c = fs::canonical(*path, ec);
  if (ec) return refuse(*path + " does not exist");
  if (fs::is_directory(c, ec)) return c;
  // The filesystem root is its own parent, so there is no folder above it to fall back on.
  if (!c.has_parent_path() || c.parent_path() == c) return refuse("'" + *path + "' is not a folder");
  return c.parent_path();
}

Answer open_route(api::Context& cx, const OpenBody& body) {
  const auto project_id = given(body.project_id);
  const auto path = given(body.path);
  // This refusal stands when neither branch below runs: absolute is false and no project is given.
  Result<fs::path, api::Failure> folder = refuse("projectId is required");
  if (body.absolute)
    folder = absolute_folder(path);
  else if (project_id)
    folder = project_folder(cx, *project_id, given(body.worktree), path);
  if (!folder) return std::unexpected(std::move(folder.error()));

  std::string requested;
  if (const auto t = given(body.terminal)) {
    // A name from the request must be known here. The pinned name is passed on without this check,
    // and a pin that is not installed shows up in fellBack and note.
    if (!is_known(*t)) return refuse("'" + *t + "' is not a terminal REZ knows");
    requested = *t;
  } else {
    requested = preferred(cx.state().root);
  }
  // Only Windows terminals take the project's shell.
  auto opened = open(*probe(), *launcher(), folder->string(), std::nullopt, requested);
  if (!opened) return refuse(opened.error().message);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("terminal", json::Value(json::Object{{"id", opened->id}, {"label", opened->label}}));
  o.push_back("dir", opened->dir);
  json::Array command;
  // The strings are moved out, so opened->command must not be read after this loop.
  for (auto& c : opened->command) command.push_back(json::Value(std::move(c)));
  o.push_back("command", json::Value(std::move(command)));
  o.push_back("fellBack", opened->fell_back);
  o.push_back("note", opened->note ? json::Value(*opened->note) : json::Value(nullptr));
  return json::Value(std::move(o));
}

json::Value list_route(api::Context& cx) {
  const std::string pinned = preferred(cx.state().root);
  const auto p = probe();
  // The lambda below holds a reference to this local, so it may only be called before the handler
  // returns.
  const shell_install::Probes installs = shell_install::real_probes();
  return list_json(detect(*p), pinned, *p,
                   [&](std::string_view id) { return shell_install::terminal_offer(id, installs); });
}

}  // namespace

std::string preferred(const fs::path& projects_root) {
  auto w = config::load_workspace(config::store_for(projects_root));
  if (!w) return "auto";
  const std::string pinned(text::trim(w->terminal.external_terminal));
  // A blank pin means the same as no pin.
  return pinned.empty() ? "auto" : pinned;
}

void router(api::Routes& routes) {
  routes.get("/api/terminal/external", &list_route);
  routes.post("/api/terminal/external/open", &open_route);
}

}  // namespace rez::external_terminal

REZ_JSON_RECORD(rez::external_terminal::OpenBody);
