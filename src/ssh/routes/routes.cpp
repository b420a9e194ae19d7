/*
 * Serves the list, read, create and update of saved SSH connections as JSON. Reads settle who is
 * acting, then show an agent only the connections opened to agents. Changes all start in
 * owner_change, which admits the owner alone and hands back the manager with a checked body.
 * Handlers then work on the manager's store, and an update also ends the live session so that old
 * settings are not used further. Successes leave through answer and failures through error_body.
 */
#include "ssh/routes/routes.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "ssh/live/live.hpp"
#include "ssh/routes/access.hpp"
#include "ssh/routes/view.hpp"

namespace rez::ssh_routes {
namespace {

using Id = api::Param<"id">;

// These members reach a new connection. The size must match the list: a larger number would add
// empty names at the end, and a member named "" would then count as writable.
constexpr std::array<std::string_view, 14> kWritable = {"name",  "host",     "port",  "user",        "alias",
                                                        "jumps", "auth",     "keyPath", "tags",      "projects",
                                                        "notes", "agentAccess", "monitor", "monitorSecs"};
// These members are accepted in a body without an error, but connection_from_body drops them.
constexpr std::array<std::string_view, 12> kTolerated = {"id",        "live",      "label",    "health",
                                                         "version",   "secrets",   "password", "forwards",
                                                         "createdAt", "updatedAt", "passphrase", "pendingKey"};

bool writable(std::string_view k) { return std::find(kWritable.begin(), kWritable.end(), k) != kWritable.end(); }
bool tolerated(std::string_view k) { return std::find(kTolerated.begin(), kTolerated.end(), k) != kTolerated.end(); }

// A value returned here is the failure. The first unknown member in the body's order decides it:
// {"name":"a","colour":1} is refused with 400 naming "colour".
std::optional<ApiError> check_members(const json::Object& body) {
  for (const auto& [k, _] : body)
    if (!writable(k) && !tolerated(k))
      return ApiError{400, "bad_request", in_quotes(k) + " is not a field of a connection", {}};
  return std::nullopt;
}

// Filtering comes before the conversion, so an id or a secrets member in the body never reaches
// the new record.
Result<ssh_store::Connection, ApiError> connection_from_body(const json::Object& body) {
  json::Object kept;
  for (const auto& [k, v] : body)
    if (writable(k)) kept.push_back(k, v);
  auto c = json::from_value<ssh_store::Connection>(json::Value(std::move(kept)));
  if (!c) return std::unexpected(ApiError{400, "bad_request", "the connection: " + c.error().detail(), {}});
  return std::move(*c);
}

// The value is wrapped under one member: answer(200, "connection", v) writes {"connection":v}.
http::Response answer(std::uint16_t status, std::string_view member, json::Value v) {
  json::Object o;
  o.push_back(std::string(member), std::move(v));
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

std::optional<std::string_view> agent_header(const api::Context& cx) { return cx.request().headers.get("x-rez-agent"); }

ApiError no_connection(std::string_view id) { return ApiError{404, "not_found", "no connection " + std::string(id), {}}; }

// The start of an owner's change of a connection: the owner check, the
// store, the body, its member names.
struct Change {
  // Shared ownership keeps the manager alive until the handler is done with it.
  std::shared_ptr<ssh_manager::Manager> m;
  json::Object body;
};
Result<Change, ApiError> owner_change(const api::Context& cx) {
  // Comes first so that a refused caller learns nothing about the store or about its body.
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return std::unexpected(ok.error());
  auto m = connections_store();
  if (!m) return std::unexpected(m.error());
  auto body = json_body(cx.request().body);
  if (!body) return std::unexpected(body.error());
  if (auto bad = check_members(*body)) return std::unexpected(*bad);
  return Change{std::move(*m), std::move(*body)};
}

// GET /api/ssh/connections
http::Response list_connections(api::Context& cx) {
  auto acting = caller_agent(caller_of(cx.call()), agent_header(cx));
  if (!acting) return error_body(acting.error());
  auto m = connections_store();
  if (!m) return error_body(m.error());
  // The handler sorts and filters its own vector, not the store's.
  std::vector<ssh_store::Connection> list = (*m)->store().list();
  order(list);
  json::Array out;
  // Closed connections are left out silently. With two saved and one opened to agents, an agent
  // gets one and the owner two, both with status 200.
  for (const auto& c : list)
    if (!acting->is_agent() || c.agent_access) out.push_back(view(c, acting->is_agent()));
  return answer(200, "connections", json::Value(std::move(out)));
}

// GET /api/ssh/connections/:id
http::Response get_connection(api::Context& cx, const Id& id) {
  auto acting = caller_agent(caller_of(cx.call()), agent_header(cx));
  if (!acting) return error_body(acting.error());
  auto m = connections_store();
  if (!m) return error_body(m.error());
  auto c = (*m)->store().find(id.value);
  // A connection closed to agents gives an agent the same 404 as an unknown id, so the answer does
  // not reveal that it exists.
  if (!c || (acting->is_agent() && !c->agent_access)) return error_body(no_connection(id.value));
  return answer(200, "connection", view(*c, acting->is_agent()));
}

// POST /api/ssh/connections
http::Response create_connection(api::Context& cx) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  // The names refer into the Change held by in, which must stay in scope while they are used.
  auto& [m, body] = *in;
  auto draft = connection_from_body(body);
  if (!draft) return error_body(draft.error());
  auto made = m->store().create(std::move(*draft));
  // A store error is turned into a manager error and then into an API error, so a name clash here
  // keeps the status that from_store gave it.
  if (!made) return error_body(from_manager(ssh_manager::from_store(made.error())));
  return answer(201, "connection", view(*made, false));
}

// PATCH /api/ssh/connections/:id
http::Response update_connection(api::Context& cx, const Id& id) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  // Unlike create, which filters the members and builds a whole connection, this hands the checked
  // body itself to the store.
  auto changed = m->store().patch(id.value, body);
  if (!changed) {
    ApiError e = from_manager(ssh_manager::from_store(changed.error()));
    // The message survives, while the code becomes bad_request and any details are dropped.
    if (e.status == 409) e = ApiError{400, "bad_request", e.message, {}};  // a rename's clash is a bad change
    return error_body(e);
  }
  // The next use signs in as the record now says.
  ssh_live::shared().close_session(id.value);
  // Reached only after the store took the change, so a refused update leaves the live session
  // alone. It gets the manager because automatic starts work from the saved connections.
  ssh_live::shared().start_auto(*m);
  return answer(200, "connection", view(*changed, false));
}

}  // namespace

// The two paths with :id go to handlers that take an Id; the others take the context alone.
void router(api::Routes& routes) {
  routes.get("/api/ssh/connections", &list_connections);
  routes.post("/api/ssh/connections", &create_connection);
  routes.get("/api/ssh/connections/:id", &get_connection);
  routes.patch("/api/ssh/connections/:id", &update_connection);
}

}  // namespace rez::ssh_routes
