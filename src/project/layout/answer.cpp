/*
 * Finds a project's type, lays the project's stored overlay over it and gives the outcome as JSON
 * or as an error with a status. A read goes from the type through an optional space layer to
 * layout_reply and then to the JSON object. A save runs the caller's change inside
 * project::edit_maybe, builds the new overlay over the type before storing it, and then goes
 * through the read path, so both answers have one shape. Build failures pass through
 * conflict_if_exists on each of these paths.
 */
#include "project/layout/answer.hpp"

#include <map>
#include <utility>

#include "project/project_store/project.hpp"

#include "base/json/record.hpp"
#include "control/api/helpers.hpp"
#include "project/config/store.hpp"
#include "project/config/types.hpp"
#include "project/layout/catalogue.hpp"
#include "project/layout/resolve.hpp"
#include "project/collections/type_of.hpp"
#include "project/spaces/layer.hpp"
#include "repo/git/remotes.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::api {

Result<config::ProjectType, ApiError> project_type(const std::filesystem::path& root, const project::Meta& meta) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return std::unexpected(from_text(w.error().message));
  const std::string id = layout::project_type_id(meta);
  for (const config::ProjectType& t : w->project_types)
    if (t.id == id) return t;
  return std::unexpected(ApiError{404, "no such project type: " + id});
}

bool has_github_remote(const project::Meta& meta) {
  auto repo = resolve::project_repo_path(meta.repo, meta.working_dir, meta.id);
  // No repository path and unreadable remotes both count as false, not as an error, so a layout
  // can still be answered without them.
  if (!repo) return false;
  auto remotes = git::remote_kinds(*repo);
  if (!remotes) return false;
  for (const git::RemoteKind& r : *remotes)
    if (r.github) return true;
  return false;
}

Result<json::Value, ApiError> layout_answer(const std::filesystem::path& root, const project::Project& project,
                                            std::optional<std::string_view> space) {
  auto type = project_type(root, project.meta);
  if (!type) return std::unexpected(type.error());
  std::optional<spaces_resolve::HiddenLayer> layer;
  if (space) {
    auto found = spaces_resolve::project_space_layout(root, project.meta, *space);
    if (!found) {
      ApiError e = found.error();
      // An HTTP status has three digits, so a value such as 0 becomes 400 here; the message is
      // kept.
      if (e.status < 100 || e.status > 999) e.status = 400;
      return std::unexpected(std::move(e));
    }
    layer = std::move(*found);
  }
  // Null stands for no overlay. The pointer aims into project, so it must not outlive it.
  const layout::LayoutOverlay* overlay = project.layout ? &*project.layout : nullptr;
  auto r = layout::layout_reply(*type, overlay, has_github_remote(project.meta), layer ? &*layer : nullptr);
  if (!r) return std::unexpected(api_error::conflict_if_exists(r.error().message));
  json::Array ids;
  for (const layout::Preset& p : layout::catalogue().presets) ids.emplace_back(p.id);
  json::Object o;
  o.push_back("resolved", json::to_value(r->type));
  o.push_back("overlay", overlay ? json::to_value(*overlay) : json::Value());
  o.push_back("source", r->sources.to_json());
  o.push_back("presetsAvailable", std::move(ids));
  // A layer is set only in the branch that found space filled, so the dereference holds.
  if (layer) o.push_back("spaceId", std::string(*space));
  return json::Value(std::move(o));
}

Result<json::Value, ApiError> save_layout_overlay(const std::filesystem::path& root, std::string_view id,
                                                  std::string_view tool, const OverlayChange& change) {
  // The callback can hand edit_maybe only a sentence; the full error with its status waits here
  // until the call returns.
  std::optional<ApiError> refused;
  auto saved = project::edit_maybe(root, id, tool, [&](project::Project& p) -> Result<project::Edit> {
    auto type = project_type(root, p.meta);
    if (!type) {
      refused = type.error();
      return fail(refused->message);
    }
    auto next = change(p, *type);
    if (!next) {
      refused = next.error();
      return fail(refused->message);
    }
    // p.layout stays untouched until this overlay has been built over the type.
    std::optional<layout::LayoutOverlay> overlay = std::move(*next);
    if (auto built = layout::build_for_project(*type, overlay ? &*overlay : nullptr); !built) {
      refused = api_error::conflict_if_exists(built.error().message);
      return fail(refused->message);
    }
    // This comes before stored is worked out, so an overlay with nothing in it is journalled as
    // {"overlay": false}.
    if (overlay && layout::is_empty(*overlay)) overlay.reset();
    const bool stored = overlay.has_value();
    p.layout = std::move(overlay);
    return project::Edit{json::Object{{"overlay", stored}}};
  });
  if (!saved) {
    // With refused set, the callback turned the edit down and its status counts; otherwise only
    // edit_maybe's sentence is there to go by.
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(from_text(saved.error().message));
  }
  // No space is passed, so the answer to a save has no spaceId.
  return layout_answer(root, *saved);
}

}  // namespace rez::api

namespace rez::layout {

Result<Resolved, api::ApiError> project_layout(const std::filesystem::path& root, const project::Project& project) {
  auto type = api::project_type(root, project.meta);
  if (!type) return std::unexpected(type.error());
  auto built = build_for_project(*type, project.layout ? &*project.layout : nullptr);
  if (!built) return std::unexpected(api_error::conflict_if_exists(built.error().message));
  return std::move(*built);
}

}  // namespace rez::layout
