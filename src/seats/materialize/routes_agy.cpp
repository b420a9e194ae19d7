// POST /api/projects/:id/antigravity: "Prepare for Antigravity" writes the
// files an agy terminal reads into the folder the project's agents work in,
// for an agy started some other way than by the system, and answers what
// the pass did and what the folder now holds.
#include <filesystem>
#include <map>
#include <mutex>

#include "seats/materialize/agy.hpp"
#include "seats/materialize/routes.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "project/project_store/existing.hpp"
#include "terminals/terminal_control/project_folder.hpp"

namespace rez::mcp_servers {

namespace {

Result<json::Value, api::Failure> prepare_antigravity(api::Context& cx, const api::Param<"id">& id) {
  const auto& root = cx.state().root;
  if (auto p = project::get_existing(root, id.value); !p)
    return std::unexpected(api::error_body(p.error().message));
  const auto folder = terminal_control::resolve_project_folder(root, id.value);
  std::error_code ec;
  if (!folder || !std::filesystem::is_directory(*folder, ec))
    return std::unexpected(api::error_body(409, "this project has no folder Rez can write Antigravity's files into"));
  auto outcome = materialize::agy::prepare(root, id.value, *folder);
  if (!outcome) return std::unexpected(api::error_body(409, outcome.error().message));
  return json::Value(json::Object{{"folder", *folder},
                                  {"outcome", materialize::agy::outcome_json(*outcome)},
                                  {"view", materialize::agy::view_json(materialize::agy::view(root, id.value, *folder))}});
}

// Per projects root: whether a refresh runs, and whether a change came
// while it ran.
struct RefreshQueueAgy {
  std::mutex mu;
  std::map<std::filesystem::path, bool> running;  // root -> again
};

RefreshQueueAgy& refresh_queue_agy() {
  static RefreshQueueAgy q;
  return q;
}

// Whether another run is owed; false ends the root's turn.
bool refresh_again_agy(const std::filesystem::path& root) {
  RefreshQueueAgy& q = refresh_queue_agy();
  std::lock_guard lk(q.mu);
  auto it = q.running.find(root);
  if (it == q.running.end()) return false;
  if (!it->second) {
    q.running.erase(it);
    return false;
  }
  it->second = false;
  return true;
}

}  // namespace

void refresh_antigravity_later(const std::filesystem::path& root) {
  RefreshQueueAgy& q = refresh_queue_agy();
  {
    std::lock_guard lk(q.mu);
    auto [it, fresh] = q.running.try_emplace(root, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  api::post_carried([root] {
    do {
      try {
        materialize::agy::refresh_all(root);
      } catch (...) {
        // One failed run leaves the files as they were; the queue goes on.
      }
    } while (refresh_again_agy(root));
  });
}

void antigravity_routes(api::Routes& routes) { routes.post("/api/projects/:id/antigravity", &prepare_antigravity); }

}  // namespace rez::mcp_servers
