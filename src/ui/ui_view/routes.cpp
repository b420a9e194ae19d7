/*
 * Answers the request to bring a project tab forward in the window. The route finds the project,
 * then puts the plain facts and three callbacks into one request, and open_view makes the
 * decision. A status of 200 returns the body as it is; any other status becomes a failure carrying
 * the same body. The layout is worked out inside a callback, so that work is done only if
 * open_view gets as far as asking for it.
 */
#include "ui/ui_view/routes.hpp"

#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/resolve.hpp"
#include "project/project/create.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "control/daemon/desktop.hpp"
#include "ui/ui_view/ui_view.hpp"
#include "project/project_store/handler_steps.hpp"

namespace rez::ui_view {

namespace {

struct ViewBody {
  std::string view;
  static const json::Record<ViewBody>& json_record() {
    static const auto r = json::record<ViewBody>("ViewBody", json::field("view", &ViewBody::view));
    return r;
  }
};

using Answer = Result<json::Value, api::Failure>;

api::Failure refusal(std::uint16_t status, json::Object body) { return api::Failure(api::Refusal{status, std::move(body)}); }

Answer open_view_route(api::Context& cx, const ViewBody& body) {
  const std::string id(cx.param("id").value_or(""));
  const std::filesystem::path& root = cx.state().root;
  // The Settings and global workspaces stand in for a project here.
  auto p = api::find_project(root, id);
  if (!p) return std::unexpected(api::error_body(p.error().status, std::move(p.error().message)));
  const project::Project found = std::move(*p);
  OpenViewRequest r;
  r.project_id = id;
  r.view = body.view;
  r.window = !actor::client_is_not_ui();
  r.headless = mode::get() == mode::ProcessMode::Headless;
  // Captures the root and the project by reference, so it must not outlive this call; open_view
  // runs it before returning. An error from the project type or the layout is passed on as a
  // message, which open_view answers with a 400.
  r.layout_views = [&]() -> Result<std::vector<std::string>> {
    auto type = api::project_type(root, found.meta);
    if (!type) return fail(type.error().message);
    auto built = layout::layout_reply(*type, found.layout ? &*found.layout : nullptr, api::has_github_remote(found.meta));
    if (!built) return fail(built.error().message);
    std::vector<std::string> ids;
    for (const auto& v : built->type.views) ids.push_back(v.id);
    return ids;
  };
  r.deliver = [](const std::string& event, const json::Value& payload) {
    return daemon::deliver_to_desktop(event, payload);
  };
  r.needs_desktop = [] { return daemon::needs_desktop(); };
  OpenViewAnswer a = open_view(r);
  // The body has to be a JSON object here, since its members are moved into the refusal.
  if (a.status != 200) return std::unexpected(refusal(a.status, std::move(a.body.as_object())));
  return std::move(a.body);
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/projects/:id/ui/view", &open_view_route); }

}  // namespace rez::ui_view

REZ_JSON_RECORD(rez::ui_view::ViewBody);
