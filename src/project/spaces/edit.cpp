/*
 * Runs a caller's operation on a copy of the spaces data and writes the workspace document only if
 * that operation accepts. load pairs the spaces with the project list and takes no write lock
 * itself. The work after a selection hangs on one process-wide function pointer, and clearing a
 * project's pins goes straight to the config layer.
 */
#include "project/spaces/edit.hpp"

#include <atomic>

#include "files/agent_launch/agent_launch.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/locks/locks.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/logs/logs.hpp"

namespace rez::spaces {

Result<void, EditFailure> edit_locked_core(const std::filesystem::path& root,
                                           const std::function<std::optional<SpacesError>(SpacesDoc&)>& op,
                                           std::span<const ProjectNode> nodes) {
  auto lock = locks::write_lock_waiting(root, "", "workspace");
  if (lock.refused()) return std::unexpected(EditFailure{error_text(refuse(409, lock.refusal()))});
  auto& store = config::store_for(root);
  auto w = config::load_workspace(store);
  if (!w) return std::unexpected(EditFailure{w.error().message});
  auto view = from_workspace(*w);
  if (!view) return std::unexpected(EditFailure{view.error().message});
  std::optional<SpacesDoc> earlier;
  // Taken before op runs, because op changes *view in place. For a window caller it stays empty,
  // which skips the capping below.
  if (!actor::caller_is_window()) earlier = *view;
  if (auto refused = op(*view)) return std::unexpected(EditFailure{error_text(*refused)});
  if (earlier) {
    const auto& agents = w->terminal.agents;
    cap_agent_profiles(*view, *earlier, [&](std::string_view profile) {
      return agent_launch::configured_level(profile, {.permission = agents.permission, .per_agent = &agents.per_agent});
    });
  }
  prune_pins(*view, nodes);
  put_back(*w, *view);
  if (auto saved = links::save_workspace(store, *w); !saved) return std::unexpected(EditFailure{saved.error().message});
  return {};
}

SpacesResult<Loaded> load(const std::filesystem::path& root) {
  auto w = config::read_workspace(config::store_for(root));
  if (!w) return std::unexpected(refuse(500, w.error().message));
  auto nodes = project_nodes(root);
  if (!nodes) return std::unexpected(refuse(500, nodes.error().message));
  auto doc = from_workspace(**w);
  if (!doc) return std::unexpected(doc.error());
  return Loaded{std::move(*doc), std::move(*nodes)};
}

namespace {
// Atomic, so one thread can set it while another calls after_select.
std::atomic<void (*)(const std::filesystem::path&)> g_after_select{nullptr};
}  // namespace

void set_after_select(void (*after)(const std::filesystem::path& root)) { g_after_select.store(after); }

void after_select(const std::filesystem::path& root) {
  // Loaded once, so the null test and the call use the same pointer even if it is replaced in
  // between.
  if (auto* after = g_after_select.load()) after(root);
}

bool clear_project_pins(const std::filesystem::path& root, std::string_view project_id) {
  auto r = config::unpin_project(config::store_for(root), project_id);
  if (!r) {
    logs::warn("config", "could not clear the pin of " + std::string(project_id) + ": " + r.error().message);
    return false;
  }
  // The revision moves only when a pin went. False therefore means either a logged failure or
  // nothing to clear.
  if (*r) bump_revision();
  return *r;
}

}  // namespace rez::spaces
