// The project list, creation, the project's own view and its removal:
// GET/POST /api/projects, GET/DELETE /api/projects/:id.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/application/application.hpp"
#include "project/config/store.hpp"
#include "project/project/create.hpp"
#include "project/project/delete.hpp"
#include "project/project/lifecycle_bodies.hpp"
#include "project/project_store/existing.hpp"
#include "project/project_store/project.hpp"
#include "project/project/routes.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "project/spaces/edit.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktrees/scan.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/git/ops.hpp"

namespace rez::project {

namespace fs = std::filesystem;

namespace {

http::Response answer_routes_lifecycle(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
http::Response refused_routes_lifecycle(api::ApiError e) { return api::error_response(e); }
// 404 when the sentence names something that does not exist, else 400.
http::Response refused_routes_lifecycle(std::string text) { return api::error_response(api::from_text(std::move(text))); }
http::Response refused_routes_lifecycle(std::uint16_t status, std::string text) {
  return api::error_response(api::ApiError{status, std::move(text)});
}

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Creates the folder with its parents: 500 "create <folder>: <error>".
std::optional<api::ApiError> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return api::ApiError{500, "create " + folder.string() + ": " + ec.message()};
  return std::nullopt;
}

// `git init` of the folder (made first when missing), main as its branch.
Status git_init_at(const fs::path& folder) { return git::init(folder); }

// The chosen folder of a new project: plain (no .git in it) or a checkout.
struct GivenFolder {
  fs::path folder;
  bool plain = true;
};


// Changes the new project's placement through the edit road (its write
// lock, load, save): the folder the caller gave or the sub-project's
// folder. Not journalled: the creation's own entry covers it.
Status place(const fs::path& root, std::string_view id, const std::function<void(Meta&)>& change) {
  auto placed = edit_maybe(root, id, "project_create", [&](Project& p) -> Result<Edit> {
    change(p.meta);
    return Edit{json::Value(), true, false};
  });
  if (!placed) return std::unexpected(placed.error());
  return {};
}

http::Response list_route_routes_lifecycle(api::Context& cx) {
  auto metas = projects::list_meta(cx.state().root);
  if (!metas) return refused_routes_lifecycle(metas.error().message);
  json::Array out;
  out.reserve(metas->size());
  for (const Meta& m : *metas) out.push_back(meta_to_value(m));
  json::Object o;
  o.push_back("projects", std::move(out));
  return answer_routes_lifecycle(std::move(o));
}

http::Response view_route(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  auto p = get_existing(cx.state().root, id);
  if (!p) return refused_routes_lifecycle(p.error().message);
  json::Object o;
  o.push_back("project", project_to_value(*p));
  o.push_back("repoStatus", resolve::repo_report(p->meta.repo, p->meta.working_dir));
  return answer_routes_lifecycle(std::move(o));
}

http::Response delete_route(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  const fs::path& root = cx.state().root;
  // The projects whose place in the tree the deletion changes: its children
  // move up to its parent.
  std::vector<std::string> moved_up;
  if (auto metas = projects::list_meta(root))
    for (const Meta& m : *metas)
      if (m.parent_id == id && m.id != id) moved_up.push_back(m.id);
  std::optional<std::string> parent;
  if (auto meta = get_meta(root, id)) parent = meta->parent_id;
  auto moved = delete_project(root, id);
  if (!moved) return refused_routes_lifecycle(moved.error().message);
  // The project and the worktrees its clean-up removed leave the registry.
  worktrees::nudge(*cx.state().worktrees);
  // Its repository (which may live outside the project's folder and stay)
  // is watched no more, and its cached graph goes: a change there has no
  // project to reindex.
  const GraphHooks graph = graph_hooks();
  if (graph.forget) graph.forget(id);
  if (!moved_up.empty()) {
    if (parent && *parent != id) moved_up.push_back(*parent);
    if (graph.tree_changed) graph.tree_changed(root, moved_up);
  }
  json::Object o;
  o.push_back("ok", true);
  o.push_back("id", id);
  // It goes from every workspace's pins.
  o.push_back("unpinned", spaces::clear_project_pins(root, id));
  o.push_back("movedTo", text::lossy_utf8(moved->string()));
  o.push_back("note", trash_note(*moved));
  return answer_routes_lifecycle(std::move(o));
}

http::Response create_route(api::Context& cx, const CreateBody& body) {
  const fs::path& root = cx.state().root;
  // 1 to 5 only read: nothing is made before the project itself.
  auto ws = config::load_workspace(config::store_for(root));
  if (!ws) return refused_routes_lifecycle(ws.error().message);
  if (body.type_id) {
    const auto& types = ws->project_types;
    if (std::none_of(types.begin(), types.end(), [&](const auto& t) { return t.id == *body.type_id; })) {
      std::vector<std::string> known;
      for (const auto& t : types) known.push_back(t.id);
      return refused_routes_lifecycle(400, "no project type '" + *body.type_id + "'. Known: " + text::join(known));
    }
  }
  if (body.kind && *body.kind != "feature" && *body.kind != "application")
    return refused_routes_lifecycle(400, "kind '" + *body.kind + "' must be 'feature' or 'application'");

  std::optional<GivenFolder> given;
  if (auto folder = trimmed(body.folder)) {
    auto plain = api::check_project_folder(*folder);
    if (!plain) return refused_routes_lifecycle(400, std::move(plain.error().message));
    given = GivenFolder{fs::path(*folder), *plain};
  }
  std::optional<Project> parent;
  std::optional<code_folder::SubProjectFolder> sub;
  if (auto parent_id = trimmed(body.parent)) {
    auto loaded = get_existing(root, *parent_id);
    if (!loaded) return refused_routes_lifecycle(400, "parent '" + *parent_id + "': " + loaded.error().message);
    parent = std::move(*loaded);
    if (!given) {
      code_folder::ParentFolders pf;
      if (auto r = resolve::project_repo_path(parent->meta.repo, parent->meta.working_dir, parent->meta.id))
        pf.repository = fs::path(*r);
      pf.working_dir = parent->meta.working_dir;
      pf.repo = parent->meta.repo;
      pf.scope = parent->meta.scope;
      sub = code_folder::sub_project_folder(pf, body.id, body.own_repo.value_or(false));
    }
  }

  auto made = create(root, body.id, body.title, body.type_id);
  if (!made) return refused_routes_lifecycle(made.error().message);
  Project project = std::move(*made);
  const std::string& id = project.meta.id;

  if (sub) {
    using K = code_folder::SubProjectFolder::Kind;
    std::optional<api::ApiError> failed = create_folder(sub->folder);
    if (!failed && sub->kind == K::OwnRepository) {
      if (!resolve::has_git_dir(sub->folder))
        if (auto init = git_init_at(sub->folder); !init) failed = api::from_text(init.error().message);
      if (!failed)
        if (auto r = resolve::project_repo_path(parent->meta.repo, parent->meta.working_dir, parent->meta.id)) {
          const fs::path repo(*r);
          const fs::path rel = sub->folder.lexically_relative(repo);
          const bool under = !rel.empty() && *rel.begin() != "..";
          if (auto added = code_folder::ensure_ignored(repo, under ? rel.generic_string() : id); !added)
            failed = api::ApiError{500, added.error().message};
        }
    }
    if (failed) {
      (void)delete_project(root, id);
      return refused_routes_lifecycle(*failed);
    }
  }
  if (given || sub) {
    auto placed = place(root, id, [&](Meta& m) {
      if (given) {
        api::set_project_folder(m, text::lossy_utf8(given->folder.string()), given->plain);
      } else {
        const std::string folder = text::lossy_utf8(sub->folder.string());
        switch (sub->kind) {
          case code_folder::SubProjectFolder::Kind::Plain: m.working_dir = folder; break;
          case code_folder::SubProjectFolder::Kind::OwnRepository: m.repo = folder; break;
          case code_folder::SubProjectFolder::Kind::InParentRepository:
            m.repo = text::lossy_utf8(sub->parent_repo.string());
            m.scope = {sub->child_scope};
            break;
        }
      }
    });
    if (!placed) return refused_routes_lifecycle(placed.error().message);
  }
  if (parent) {
    if (auto linked = project_tree::set_parent(root, id, parent->meta.id); !linked)
      return refused_routes_lifecycle(400, linked.error().message);
  }
  if (body.kind && *body.kind == "application") {
    application::Patch mark;
    mark.enabled = true;
    if (auto marked = application::set(root, id, mark); !marked) return refused_routes_lifecycle(marked.error().message);
  }
  // The family's layout preset and the checkpoint pusher that follow a new
  // project are not part of this build.
  std::optional<std::string> family;
  {
    auto now = get(root, id);
    if (!now) return refused_routes_lifecycle(now.error().message);
    project = std::move(*now);
    const auto& types = ws->project_types;
    auto t = std::find_if(types.begin(), types.end(),
                          [&](const auto& pt) { return project.meta.project_type && pt.id == *project.meta.project_type; });
    if (t != types.end()) family = t->family;
  }
  if (family == "coding" && body.repo.value_or(true) && !given && !sub) {
    auto dir = code_folder::repo_dir(root, id, ws->files.code_folder);
    if (!dir) return refused_routes_lifecycle(dir.error().message);
    if (auto failed = create_folder(*dir)) return refused_routes_lifecycle(*failed);
    if (!resolve::has_git_dir(*dir))
      if (auto init = git_init_at(*dir); !init) return refused_routes_lifecycle(init.error().message);
    const std::string repo = text::lossy_utf8(dir->string());
    auto saved = edit(root, id, "repo_init", [&](Project& p) -> Result<json::Value> {
      p.meta.repo = repo;
      return json::Value(json::Object{{"onCreate", true}});
    });
    if (!saved) return refused_routes_lifecycle(saved.error().message);
    project = std::move(*saved);
  }
  // The worktree registry takes in the new project's repository.
  worktrees::nudge(*cx.state().worktrees);
  // Its knowledge graph is built in the background when the workspace
  // indexes by itself.
  if (auto index = graph_hooks().auto_index) index(root, id, "create");
  json::Object o;
  o.push_back("project", project_to_value(project));
  return answer_routes_lifecycle(std::move(o));
}

}  // namespace

void bind_lifecycle_routes(api::Routes& routes) {
  routes.get("/api/projects", &list_route_routes_lifecycle);
  routes.post("/api/projects", &create_route);
  routes.get("/api/projects/:id", &view_route);
  routes.del("/api/projects/:id", &delete_route);
}

}  // namespace rez::project
