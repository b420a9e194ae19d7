// GET and PUT /api/terminals/:id/watchers: what one terminal is watched for
// (output patterns and its idle time).
#include "control/api/adapter.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/actions.hpp"
#include "terminals/terminal_events/watch.hpp"
#include "terminals/terminals/routes.hpp"

namespace rez::terminals {
namespace {

namespace tc = terminal_control;
namespace te = terminal_events;

using Answer = Result<json::Value, api::Failure>;

// Shared by both routes, so a PUT answers in the same form as a GET, with the id in its canonical
// form.
json::Value answer_routes_watchers(const std::string& id, const te::Watchers& w) {
  json::Object o;
  o.push_back("id", pty::canonical_id(id));
  o.push_back("watchers", json::to_value(w));
  return json::Value(std::move(o));
}

// The terminal behind the path and its watch state.
Result<std::pair<std::string, pty::EventContext>, api::Failure> watched(api::Context& cx,
                                                                        const api::Param<"id">& path_id) {
  // The path may name the terminal in another way than by its id. A failed lookup keeps its own
  // status and sentence.
  auto t = tc::resolve_target(path_id.value);
  if (!t) return std::unexpected(api::Failure(t.error()));
  // A resolved target can still have no watch state, so this needs its own 404; both handlers rely
  // on a context that is not empty.
  auto ctx = pty::watch_settings(t->id);
  if (!ctx) return std::unexpected(api::Failure(tc::refusal(404, "no such terminal: " + t->id)));
  return std::pair{t->id, std::move(ctx)};
}

Answer get_watchers(api::Context& cx, const api::Param<"id">& path_id) {
  auto w = watched(cx, path_id);
  if (!w) return std::unexpected(std::move(w.error()));
  auto view = te::watchers_view(w->second);
  if (!view) return std::unexpected(api::Failure(tc::refusal(404, "no such terminal: " + w->first)));
  return answer_routes_watchers(w->first, *view);
}

Answer put_watchers(api::Context& cx, const te::Watchers& body, const api::Param<"id">& path_id) {
  auto w = watched(cx, path_id);
  if (!w) return std::unexpected(std::move(w.error()));
  // The result has two layers: an empty outer one means no such terminal and gives 404, an inner
  // error means refused watchers and gives 400 with its sentence. The answer is built from the
  // inner value, not from the request body.
  auto set = te::set_watchers(w->second, body);
  if (!set) return std::unexpected(api::Failure(tc::refusal(404, "no such terminal: " + w->first)));
  if (!*set) return std::unexpected(api::Failure(tc::refusal(400, set->error())));
  return answer_routes_watchers(w->first, **set);
}

}  // namespace

void watcher_routes(api::Routes& routes) {
  routes.get("/api/terminals/:id/watchers", &get_watchers);
  routes.put("/api/terminals/:id/watchers", &put_watchers);
}

}  // namespace rez::terminals
