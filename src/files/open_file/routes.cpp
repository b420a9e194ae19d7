/*
 * Serves the open request: `decide` turns the body into a plan, using lookups bound to the
 * service's state, and `post_open` carries it out. A system or reveal plan runs at once through
 * the opener, and its outcome is the answer. A tab plan is sent to the window as an event instead,
 * under a request id that the answer repeats.
 */
#include "files/open_file/routes.hpp"

#include <atomic>
#include <chrono>

#include "base/paths/paths.hpp"
#include "control/api/adapter.hpp"
#include "control/daemon/desktop.hpp"
#include "control/errors/errors.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "files/editor_open/editor_open.hpp"
#include "files/open_file/open_file.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::open_file {

namespace fs = std::filesystem;

namespace {

// The counter separates requests within one millisecond, such as req_1000_0 and req_1000_1; the
// time separates runs, since the counter starts at 0 again with the process.
std::string tab_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "req_" + std::to_string(ms) + "_" + std::to_string(counter.fetch_add(1));
}

// The lambdas that need the state hold the shared pointer by value, so it lives as long as they
// do.
Surroundings surroundings_of(const std::shared_ptr<state::ControlPlaneState>& st) {
  Surroundings s;
  s.home = paths::home_dir();
  s.project_folder = [st](std::string_view id, std::string_view worktree) -> Result<std::optional<fs::path>> {
    auto p = api::Project::resolve_in(*st, id);
    // An unknown project is a success holding nothing, distinct from a known one whose folder
    // lookup fails below with its own text.
    if (!p) return std::optional<fs::path>();
    auto folder = editor_open::project_folder(*st, id, worktree);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::optional<fs::path>(*folder);
  };
  s.projects = [st]() -> Result<std::vector<std::pair<std::string, fs::path>>> {
    auto metas = project_reads::list_meta(st->root);
    if (!metas) return std::unexpected(std::move(metas.error()));
    std::vector<std::pair<std::string, fs::path>> out;
    // A project whose folder cannot be found is left out, so that it does not block opening files
    // of the others.
    for (const auto& m : *metas)
      if (auto folder = editor_open::project_folder(*st, m.id, "")) out.emplace_back(m.id, *folder);
    return out;
  };
  s.listed = &listed_text;
  s.worktrees = [st](std::string_view id) { return linked_worktrees(st->root, id); };
  return s;
}

Result<json::Value, api::Failure> post_open(api::Context& cx, const OpenBody& body) {
  auto plan = decide(surroundings_of(cx.shared_state()), body);
  if (!plan) return std::unexpected(api::error_body(plan.error().status, std::move(plan.error().message)));
  if (plan->how != OpenHow::Tab) {
    const fs::path shown = display_path(plan->path);
    auto o = opener();
    auto failed = plan->how == OpenHow::Reveal ? o->reveal(shown) : o->open(shown);
    if (failed) return std::unexpected(api::error_body(502, std::move(*failed)));
    return json::Value(answer_of(*plan, true, std::nullopt));
  }
  const std::string id = tab_request_id();
  const bool delivered = daemon::deliver_to_desktop("center-tab://open", tab_envelope(*plan, body, id));
  // Without a window process a tab has nowhere to go and is refused. In other modes the request
  // still succeeds and the answer says `delivered` false.
  if (!delivered && mode::get() == mode::ProcessMode::Headless)
    return std::unexpected(api::error_refusal(409, "needs_desktop"));
  return json::Value(answer_of(*plan, delivered, id));
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/open", &post_open); }

}  // namespace rez::open_file
