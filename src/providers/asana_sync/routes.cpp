/*
 * Serves the Asana operations of a project over HTTP. A handler loads the project, builds a client
 * from its setting, runs one operation and answers with its result as JSON. Connect stores the
 * link that pull, push, preview and import require, so it has to succeed before them on a project
 * without one. The handlers that change something also append to the project's changelog after
 * success.
 */
#include "providers/asana_sync/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project/settings.hpp"
#include "project/project_store/project.hpp"
#include "providers/asana_sync/asana_sync.hpp"

namespace rez::asana_sync {

namespace {

using Answer = Result<json::Value, api::Failure>;

// An operation's sentence: 404 for a missing thing, else 400.
api::Failure asana_routes_refusal(std::string text) {
  // The status hangs on the wording, so rewording a message elsewhere can change it: "no such"
  // counts only at the start, "no linked" anywhere. It is computed before text is moved away.
  const bool missing = text.starts_with("no such") || text.find("no linked") != std::string::npos;
  return api::error_body(missing ? 404 : 400, std::move(text));
}

// The project and its linked Asana project, or the 400 that says which is
// missing; then the client for its setting.
struct AsanaLinked {
  project::Meta meta;
  std::string gid;
};
// Calls error_body directly, so a project without a link gets 400 here, although its message
// contains "no linked" and asana_routes_refusal would make it 404.
Result<AsanaLinked, api::Failure> asana_routes_linked(const fs::path& root, std::string_view id) {
  auto p = project::get(root, id);
  if (!p) return std::unexpected(api::error_body(400, p.error().message));
  auto gid = linked_project_gid(p->meta);
  if (!gid) return std::unexpected(api::error_body(400, gid.error().message));
  return AsanaLinked{std::move(p->meta), std::move(*gid)};
}

// Only a failed operation becomes an error. A report that lists single tasks as failed or skipped
// is still a success, so clients have to read those lists.
template <class T>
Answer asana_routes_answer(Result<T> r) {
  if (!r) return std::unexpected(asana_routes_refusal(std::move(r.error().message)));
  return json::to_value(*r);
}

// Can be repeated: ensure_project returns a gid already stored with created false, and asks Asana
// for a new project only when there is none.
Answer connect_route(api::Context& cx, const api::Param<"id">& id) {
  const auto& root = cx.state().root;
  auto p = project::get(root, id.value);
  if (!p) return std::unexpected(api::error_body(400, p.error().message));
  auto pc = client_for_project(p->meta);
  if (!pc) return std::unexpected(asana_routes_refusal(std::move(pc.error().message)));
  auto ensured = ensure_project(pc->client, pc->config, p->meta.title);
  if (!ensured) return std::unexpected(asana_routes_refusal(std::move(ensured.error().message)));
  // Read again because the call to Asana takes time; starting from the first copy would overwrite
  // a setting changed meanwhile. Only the gid is replaced, and value_or covers a setting that has
  // since gone.
  auto again = project::get(root, id.value);
  if (!again) return std::unexpected(api::error_body(400, again.error().message));
  project::AsanaConfig setting = again->meta.asana.value_or(project::AsanaConfig{});
  setting.project_gid = ensured->gid;
  if (auto st = project::update_meta(root, id.value, json::Object{{"asana", json::to_value(setting)}}); !st)
    return std::unexpected(api::error_body(400, st.error().message));
  (void)changelog::append(root, id.value, "asana_connect",
                          json::Object{{"projectGid", ensured->gid}, {"created", ensured->created}});
  // The changelog result is dropped, so a failed entry does not turn a stored link into an error.
  return json::to_value(ConnectAnswer{true, ensured->gid, ensured->created});
}

Answer pull_route(api::Context& cx, const api::Param<"id">& id) {
  const auto& root = cx.state().root;
  auto linked = asana_routes_linked(root, id.value);
  // The link is tested before the client is built, so a project lacking both link and token
  // reports the link.
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto pc = client_for_project(linked->meta);
  if (!pc) return std::unexpected(asana_routes_refusal(std::move(pc.error().message)));
  auto report = pull(pc->client, root, id.value, linked->gid);
  // The counts are read here because the report is moved into the answer below. An entry is
  // written even when both are 0.
  if (report)
    (void)changelog::append(root, id.value, "asana_pull",
                            json::Object{{"created", report->created}, {"updated", report->updated}});
  return asana_routes_answer(std::move(report));
}

Answer push_route(api::Context& cx, const api::Param<"id">& id) {
  const auto& root = cx.state().root;
  auto linked = asana_routes_linked(root, id.value);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto pc = client_for_project(linked->meta);
  if (!pc) return std::unexpected(asana_routes_refusal(std::move(pc.error().message)));
  auto report = push(pc->client, root, id.value, linked->gid);
  // Tasks that failed are not in the entry: with 5 sent and 2 refused it says pushed 3, and the
  // answer carries the two reasons.
  if (report) (void)changelog::append(root, id.value, "asana_push", json::Object{{"pushed", report->pushed}});
  return asana_routes_answer(std::move(report));
}

// Writes no changelog entry, since it only lists tasks and marks those already imported.
Answer preview_route(api::Context& cx, const api::Param<"id">& id) {
  const auto& root = cx.state().root;
  auto linked = asana_routes_linked(root, id.value);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto pc = client_for_project(linked->meta);
  if (!pc) return std::unexpected(asana_routes_refusal(std::move(pc.error().message)));
  auto rows = import_preview(pc->client, root, id.value, linked->gid);
  if (!rows) return std::unexpected(asana_routes_refusal(std::move(rows.error().message)));
  // Converted row by row into an array, so a project without top-level tasks answers [].
  json::Array out;
  for (const auto& r : *rows) out.push_back(json::to_value(r));
  return json::Value(std::move(out));
}

Answer import_route(api::Context& cx, const api::Param<"id">& id, const ImportBody& body) {
  // Tested first, so an empty list is refused before the project is loaded or Asana is asked.
  if (body.task_gids.empty())
    return std::unexpected(api::error_body(400, "taskGids must name at least one asana task to import"));
  const auto& root = cx.state().root;
  auto linked = asana_routes_linked(root, id.value);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto pc = client_for_project(linked->meta);
  if (!pc) return std::unexpected(asana_routes_refusal(std::move(pc.error().message)));
  // A gid that is unknown, already linked or repeated is skipped with a reason and does not stop
  // the rest: "7", "7", "8", with both tasks new, gives imported 2 and one skip.
  auto report = import_tasks(pc->client, root, id.value, linked->gid, body.task_gids);
  if (report) (void)changelog::append(root, id.value, "asana_import", json::Object{{"imported", report->imported}});
  return asana_routes_answer(std::move(report));
}

}  // namespace

// The ":id" of each path is what the handlers take as Param<"id">, so the two names have to agree.
void router(api::Routes& routes) {
  routes.post("/api/projects/:id/asana/connect", &connect_route);
  routes.post("/api/projects/:id/asana/pull", &pull_route);
  routes.post("/api/projects/:id/asana/push", &push_route);
  routes.get("/api/projects/:id/asana/import/preview", &preview_route);
  routes.post("/api/projects/:id/asana/import", &import_route);
}

}  // namespace rez::asana_sync
