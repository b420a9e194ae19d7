#include "ssh/ssh_routes/routes.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "ssh/live/live.hpp"
#include "ssh/ssh_routes/access.hpp"
#include "ssh/ssh_routes/view.hpp"

namespace rez::ssh_routes {
namespace {

using Id = api::Param<"id">;

constexpr std::array<std::string_view, 14> kWritable = {"name",  "host",     "port",  "user",        "alias",
                                                        "jumps", "auth",     "keyPath", "tags",      "projects",
                                                        "notes", "agentAccess", "monitor", "monitorSecs"};
constexpr std::array<std::string_view, 12> kTolerated = {"id",        "live",      "label",    "health",
                                                         "version",   "secrets",   "password", "forwards",
                                                         "createdAt", "updatedAt", "passphrase", "pendingKey"};

bool writable(std::string_view k) { return std::find(kWritable.begin(), kWritable.end(), k) != kWritable.end(); }
bool tolerated(std::string_view k) { return std::find(kTolerated.begin(), kTolerated.end(), k) != kTolerated.end(); }

std::optional<ApiError> check_members(const json::Object& body) {
  for (const auto& [k, _] : body)
    if (!writable(k) && !tolerated(k))
      return ApiError{400, "bad_request", in_quotes(k) + " is not a field of a connection", {}};
  return std::nullopt;
}

Result<ssh_store::Connection, ApiError> connection_from_body(const json::Object& body) {
  json::Object kept;
  for (const auto& [k, v] : body)
    if (writable(k)) kept.push_back(k, v);
  auto c = json::from_value<ssh_store::Connection>(json::Value(std::move(kept)));
  if (!c) return std::unexpected(ApiError{400, "bad_request", "the connection: " + c.error().detail(), {}});
  return std::move(*c);
}

http::Response answer(std::uint16_t status, std::string_view member, json::Value v) {
  json::Object o;
  o.push_back(std::string(member), std::move(v));
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

std::optional<std::string_view> agent_header(const api::Context& cx) { return cx.request().headers.get("x-rez-agent"); }

ApiError no_connection(std::string_view id) { return ApiError{404, "not_found", "no connection " + std::string(id), {}}; }

// The start of an owner's change of a connection: the owner check, the
// store, the body, and (for a connection's body) its member names.
struct Change {
  std::shared_ptr<ssh_manager::Manager> m;
  json::Object body;
};
Result<Change, ApiError> owner_change(const api::Context& cx, bool connection_body = true) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return std::unexpected(ok.error());
  auto m = connections_store();
  if (!m) return std::unexpected(m.error());
  auto body = json_body(cx.request().body);
  if (!body) return std::unexpected(body.error());
  if (connection_body)
    if (auto bad = check_members(*body)) return std::unexpected(*bad);
  return Change{std::move(*m), std::move(*body)};
}

// GET /api/ssh/connections
http::Response list_connections(api::Context& cx) {
  auto acting = caller_agent(caller_of(cx.call()), agent_header(cx));
  if (!acting) return error_body(acting.error());
  auto m = connections_store();
  if (!m) return error_body(m.error());
  std::vector<ssh_store::Connection> list = (*m)->store().list();
  order(list);
  json::Array out;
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
  if (!c || (acting->is_agent() && !c->agent_access)) return error_body(no_connection(id.value));
  return answer(200, "connection", view(*c, acting->is_agent()));
}

// POST /api/ssh/connections
http::Response create_connection(api::Context& cx) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  auto draft = connection_from_body(body);
  if (!draft) return error_body(draft.error());
  auto made = m->store().create(std::move(*draft));
  if (!made) return error_body(from_manager(ssh_manager::from_store(made.error())));
  return answer(201, "connection", view(*made, false));
}

// PATCH /api/ssh/connections/:id
http::Response update_connection(api::Context& cx, const Id& id) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  auto changed = m->store().patch(id.value, body);
  if (!changed) {
    ApiError e = from_manager(ssh_manager::from_store(changed.error()));
    if (e.status == 409) e = ApiError{400, "bad_request", e.message, {}};  // a rename's clash is a bad change
    return error_body(e);
  }
  // The next use signs in as the record now says.
  ssh_live::shared().close_session(id.value);
  ssh_live::shared().start_auto(*m);
  return answer(200, "connection", view(*changed, false));
}

const std::string* text_member(const json::Object& o, std::string_view k) {
  const json::Value* v = o.find(k);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The check of one connection, on the blocking pool: steps of the ping after
// the caller check.
http::Response ping_now(const std::string& id, const std::string& body_text, bool agent) {
  auto m = connections_store();
  if (!m) return error_body(m.error());
  auto visible = [&]() -> std::optional<ssh_store::Connection> {
    auto c = (*m)->store().find(id);
    if (!c || (agent && !c->agent_access)) return std::nullopt;
    return c;
  };
  if (!visible()) return error_body(no_connection(id));
  auto body = json_body(body_text);
  if (!body) return error_body(body.error());
  ssh_manager::Typed typed;
  if (const std::string* p = text_member(*body, "password")) typed.password = *p;
  if (const std::string* p = text_member(*body, "passphrase")) typed.passphrase = *p;
  if (agent && (typed.password || typed.passphrase))
    return error_body(ApiError{403, "owner_only", "an agent does not supply a connection's secrets", {}});
  const json::Value* full_member = body->find("full");
  const bool full = full_member ? flag(full_member) : true;
  auto health = (*m)->check(id, full, typed);
  if (!health) return error_body(from_manager(health.error()));
  auto now = visible();
  if (!now) return error_body(no_connection(id));
  json::Value h = json::to_value(*health);
  if (agent) mask_error(h);
  json::Object o;
  o.push_back("health", std::move(h));
  o.push_back("connection", view(*now, agent));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// POST /api/ssh/connections/:id/ping
api::Async<http::Response> ping(api::Context& cx, const Id& id) {
  auto acting = caller_agent(caller_of(cx.call()), agent_header(cx));
  if (!acting) co_return error_body(acting.error());
  std::string cid = id.value, body = cx.request().body;
  const bool agent = acting->is_agent();
  auto ran = co_await api::on_pool([cid, body, agent] { return ping_now(cid, body, agent); });
  if (!ran) co_return error_body(ApiError{500, "internal", ran.error(), {}});
  co_return std::move(*ran);
}

// POST /api/ssh/connections/:id/trust
http::Response trust(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  const std::string* fp = text_member(body, "fingerprint");
  if (!fp) return error_body(ApiError{400, "bad_request", "fingerprint is the SHA256:\u2026 the person compared", {}});
  auto c = m->trust(id.value, *fp);
  if (!c) return error_body(from_manager(c.error()));
  ssh_live::shared().wake(id.value);
  ssh_live::shared().start_auto(*m);
  return answer(200, "connection", view(*c, false));
}

// POST /api/ssh/connections/:id/forget-key
http::Response forget_key(api::Context& cx, const Id& id) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return error_body(ok.error());
  auto m = connections_store();
  if (!m) return error_body(m.error());
  auto gone = (*m)->forget_key(id.value);
  if (!gone) return error_body(from_manager(gone.error()));
  json::Object o;
  o.push_back("forgotten", json::Value(static_cast<std::uint64_t>(gone->removed)));
  o.push_back("host", json::Value(gone->host));
  o.push_back("port", json::Value(static_cast<std::uint64_t>(gone->port)));
  o.push_back("yourKnownHosts",
              json::Value(gone->removed
                              ? "your own known_hosts is not touched: if it also has a line for this host, remove it "
                                "yourself (ssh-keygen -R <host>)"
                              : "nothing of REZ's was there to drop: the old key is in YOUR known_hosts, which REZ "
                                "never changes; remove that line yourself (ssh-keygen -R <host>)"));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// The saved connection for an owner's route that reads no body.
Result<std::pair<std::shared_ptr<ssh_manager::Manager>, ssh_store::Connection>, ApiError> owner_found(
    const api::Context& cx, const std::string& id) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return std::unexpected(ok.error());
  auto m = connections_store();
  if (!m) return std::unexpected(m.error());
  auto c = (*m)->store().find(id);
  if (!c) return std::unexpected(no_connection(id));
  return std::pair{std::move(*m), std::move(*c)};
}

// POST /api/ssh/connections/:id/duplicate
http::Response duplicate(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  std::optional<std::string> name;
  if (const std::string* n = text_member(body, "name")) name = *n;
  auto copy = m->store().duplicate(id.value, std::move(name));
  if (!copy) return error_body(from_manager(ssh_manager::from_store(copy.error())));
  return answer(201, "connection", view(*copy, false));
}

// POST /api/ssh/connections/:id/disconnect: the session ends; a kept-up
// connection signs in again by itself.
http::Response disconnect(api::Context& cx, const Id& id) {
  auto c = owner_found(cx, id.value);
  if (!c) return error_body(c.error());
  ssh_live::shared().close_session(id.value);
  return answer(200, "ok", json::Value(true));
}

// GET /api/ssh/connections/:id/forwards
http::Response forwards(api::Context& cx, const Id& id) {
  auto c = owner_found(cx, id.value);
  if (!c) return error_body(c.error());
  json::Value v = view(c->second, false);
  json::Object o;
  o.push_back("forwards", json::to_value(c->second.forwards));
  const json::Value* live = v.as_object().find("live");
  o.push_back("live", live ? *live : json::Value());
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/ssh/connections", &list_connections);
  routes.post("/api/ssh/connections", &create_connection);
  routes.get("/api/ssh/connections/:id", &get_connection);
  routes.patch("/api/ssh/connections/:id", &update_connection);
  routes.post("/api/ssh/connections/:id/duplicate", &duplicate);
  routes.post("/api/ssh/connections/:id/ping", &ping);
  routes.post("/api/ssh/connections/:id/disconnect", &disconnect);
  routes.post("/api/ssh/connections/:id/trust", &trust);
  routes.post("/api/ssh/connections/:id/forget-key", &forget_key);
  routes.get("/api/ssh/connections/:id/forwards", &forwards);
  // Deleting needs the vault's entries gone with the record; the rest come
  // with the ssh_config import, terminals, supervised forwards, SFTP and
  // host bootstrap.
  routes.later({"DELETE /api/ssh/connections/:id", "PUT /api/ssh/connections/:id/secret/:kind",
                "DELETE /api/ssh/connections/:id/secret/:kind"},
               "SSH secrets in the vault: set, remove, and removed with the connection");
  routes.later({"GET /api/ssh/import", "POST /api/ssh/import"}, "SSH: the ssh_config import routes");
  routes.later({"POST /api/ssh/askpass", "POST /api/ssh/connections/:id/open"}, "SSH terminals and their askpass");
  routes.later({"POST /api/ssh/connections/:id/forwards", "DELETE /api/ssh/connections/:id/forwards/:fid",
                "POST /api/ssh/connections/:id/forwards/:fid/start", "POST /api/ssh/connections/:id/forwards/:fid/stop"},
               "SSH: supervised live sessions and port forwards");
  routes.later({"GET /api/ssh/connections/:id/sftp", "DELETE /api/ssh/connections/:id/sftp",
                "POST /api/ssh/connections/:id/sftp/mkdir", "GET /api/ssh/connections/:id/sftp/file",
                "PUT /api/ssh/connections/:id/sftp/file"},
               "SSH: SFTP");
  routes.later({"POST /api/ssh/connections/:id/bootstrap/plan", "POST /api/ssh/connections/:id/bootstrap/run",
                "POST /api/ssh/connections/:id/rez-host"},
               "SSH: host bootstrap and pairing");
}

}  // namespace rez::ssh_routes
