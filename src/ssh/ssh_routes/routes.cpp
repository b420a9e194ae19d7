/*
 * Answers the HTTP requests under /api/ssh: saved connections and their secrets, forwards, files
 * over SFTP, terminals, and installs on the far host. A handler settles who is calling, takes the
 * shared manager, checks the body or path, and turns the first failure into an error body; askpass
 * goes by the listener and a nonce instead. Work that may block goes to the pool in a lambda
 * holding its own copies, and the coroutine waits for its response. The saved record lives in the
 * manager's store and the running sessions in ssh_live::shared(), so handlers that change one
 * often have to tell the other, in a set order. router binds the paths and the hook that starts
 * terminals from tickets.
 */
#include "ssh/ssh_routes/routes.hpp"

#include <array>
#include <cctype>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "bridge/remote/offer.hpp"
#include "bridge/remote/pairing.hpp"
#include "ssh/store/checks.hpp"
#include "ssh/bootstrap/bootstrap.hpp"
#include "ssh/live/live.hpp"
#include "ssh/ssh_terminal/terminal.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_launch/launch.hpp"
#include "sshlib/session/session.hpp"
#include "ssh/ssh_routes/access.hpp"
#include "ssh/ssh_routes/view.hpp"

namespace rez::ssh_routes {
namespace {

using Id = api::Param<"id">;
using Kind = api::Param<"kind">;
using Fid = api::Param<"fid">;

// The members a client may set. connection_from_body copies just these, so a new field of the
// record stays unsettable until it is added here. The length must follow the list: a count too
// high would leave empty names at the end, and an empty member name would then count as writable.
constexpr std::array<std::string_view, 14> kWritable = {"name",  "host",     "port",  "user",        "alias",
                                                        "jumps", "auth",     "keyPath", "tags",      "projects",
                                                        "notes", "agentAccess", "monitor", "monitorSecs"};
// Members that are let through without being settable on create: a body with "id" or "updatedAt"
// in it passes check_members, and connection_from_body then drops them. A "password" sent with a
// create is therefore accepted and not saved; secrets go in through put_secret or a ping with
// "save".
constexpr std::array<std::string_view, 12> kTolerated = {"id",        "live",      "label",    "health",
                                                         "version",   "secrets",   "password", "forwards",
                                                         "createdAt", "updatedAt", "passphrase", "pendingKey"};

// The match is exact and minds case: "keyPath" is writable, "keypath" is not and ends in a 400.
bool writable(std::string_view k) { return std::find(kWritable.begin(), kWritable.end(), k) != kWritable.end(); }
bool tolerated(std::string_view k) { return std::find(kTolerated.begin(), kTolerated.end(), k) != kTolerated.end(); }

// Stops at the first member that is on neither list and names it in the 400, so a typing mistake
// is told instead of being lost. {"name":"a","colour":"red"} is refused for "colour"; an empty
// object passes.
std::optional<ApiError> check_members(const json::Object& body) {
  for (const auto& [k, _] : body)
    if (!writable(k) && !tolerated(k))
      return ApiError{400, "bad_request", in_quotes(k) + " is not a field of a connection", {}};
  return std::nullopt;
}

// Makes the draft for a create. Filtering comes first, so a tolerated member cannot reach the
// record even when the record type has a field of that name; from_value then judges the types of
// what is left, and its complaint becomes a 400.
Result<ssh_store::Connection, ApiError> connection_from_body(const json::Object& body) {
  json::Object kept;
  for (const auto& [k, v] : body)
    if (writable(k)) kept.push_back(k, v);
  auto c = json::from_value<ssh_store::Connection>(json::Value(std::move(kept)));
  if (!c) return std::unexpected(ApiError{400, "bad_request", "the connection: " + c.error().detail(), {}});
  return std::move(*c);
}

// Wraps one value under one name: answer(200, "ok", true) sends {"ok":true}. Handlers with several
// members build their object themselves.
http::Response answer(std::uint16_t status, std::string_view member, json::Value v) {
  json::Object o;
  o.push_back(std::string(member), std::move(v));
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

// Empty when the header is absent. It is a view and not a copy, so the handlers pass it straight
// into the caller check, before any co_await.
std::optional<std::string_view> agent_header(const api::Context& cx) { return cx.request().headers.get("x-rez-agent"); }

// Also used for a connection that exists but is closed to agents, so an agent gets the same words
// for "hidden" as for "not there".
ApiError no_connection(std::string_view id) { return ApiError{404, "not_found", "no connection " + std::string(id), {}}; }

// The start of an owner's change of a connection: the owner check, the
// store, the body, and (for a connection's body) its member names.
struct Change {
  // Shared ownership: handlers copy this pointer into their pool job, which keeps the manager
  // alive until the job ends.
  std::shared_ptr<ssh_manager::Manager> m;
  json::Object body;
};
// The order is part of the contract: a caller who is not the owner is refused before the store is
// opened or the body is parsed. Pass false for connection_body when the body is not a connection;
// otherwise a member such as "fingerprint" or "aliases" would be refused by check_members.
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
  // The handler sorts its own vector, so the order the store keeps is not touched by a listing.
  std::vector<ssh_store::Connection> list = (*m)->store().list();
  order(list);
  json::Array out;
  // An agent is shown only the connections opened to agents, and the flag passed to view asks for
  // the agent's form of each one. Both parts are needed: the first hides whole records, the second
  // shapes what is shown of the rest.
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
  // Missing and hidden are one case on purpose of the answer: telling them apart would let an
  // agent find out which ids exist.
  if (!c || (acting->is_agent() && !c->agent_access)) return error_body(no_connection(id.value));
  return answer(200, "connection", view(*c, acting->is_agent()));
}

// POST /api/ssh/connections
http::Response create_connection(api::Context& cx) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  // These names refer into the result held by in, so in has to stay in scope as long as m and body
  // are used.
  auto& [m, body] = *in;
  auto draft = connection_from_body(body);
  if (!draft) return error_body(draft.error());
  auto made = m->store().create(std::move(*draft));
  // Store errors are translated in two steps, first to the manager's kind and then to an HTTP
  // error. A name clash keeps its 409 here, while update_connection turns it into a 400.
  if (!made) return error_body(from_manager(ssh_manager::from_store(made.error())));
  // The owner's view is right here because owner_change has already turned everyone else away.
  return answer(201, "connection", view(*made, false));
}

// PATCH /api/ssh/connections/:id
http::Response update_connection(api::Context& cx, const Id& id) {
  auto in = owner_change(cx);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  // The patch gets the body as it came, tolerated members included, and not the filtered copy a
  // create uses. What a member like "id" does in a patch is thus decided by the store.
  auto changed = m->store().patch(id.value, body);
  if (!changed) {
    ApiError e = from_manager(ssh_manager::from_store(changed.error()));
    if (e.status == 409) e = ApiError{400, "bad_request", e.message, {}};  // a rename's clash is a bad change
    return error_body(e);
  }
  // The next use signs in as the record now says.
  ssh_live::shared().close_session(id.value);
  // Runs after the close, so that what it starts does not lean on a session signed in under the
  // old host, user or key.
  ssh_live::shared().start_auto(m);
  return answer(200, "connection", view(*changed, false));
}

// Null both when the member is missing and when it is not a string, so {"name":5} reads like no
// name at all. The pointer leads into the object: copy the text before the object is moved or a
// pool job outlives it.
const std::string* text_member(const json::Object& o, std::string_view k) {
  const json::Value* v = o.find(k);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The check of one connection, on the blocking pool: steps of the ping after
// the caller check.
http::Response ping_now(const std::string& id, const std::string& body_text, bool agent) {
  // Works from plain copies and a bool instead of the request context, because it runs on the pool
  // while the handler waits.
  auto m = connections_store();
  if (!m) return error_body(m.error());
  // Looks the connection up afresh on each call. It is asked before the check and again after it,
  // since a check can take long enough for the record to change in between.
  auto visible = [&]() -> std::optional<ssh_store::Connection> {
    auto c = (*m)->store().find(id);
    if (!c || (agent && !c->agent_access)) return std::nullopt;
    return c;
  };
  // Comes before the body is read, so an agent sending a bad body to a hidden connection still
  // gets the plain 404.
  if (!visible()) return error_body(no_connection(id));
  auto body = json_body(body_text);
  if (!body) return error_body(body.error());
  // Secrets typed for this one check. They are handed to check directly and reach the vault only
  // through the saving step further down.
  ssh_manager::Typed typed;
  if (const std::string* p = text_member(*body, "password")) typed.password = *p;
  if (const std::string* p = text_member(*body, "passphrase")) typed.passphrase = *p;
  // Refused before the check runs, so an agent cannot use this route to try passwords against a
  // host.
  if (agent && (typed.password || typed.passphrase))
    return error_body(ApiError{403, "owner_only", "an agent does not supply a connection's secrets", {}});
  // A missing "full" means a full check, which is why it cannot simply be passed through flag as
  // "save" is. {"full":false} asks for the short one.
  const json::Value* full_member = body->find("full");
  const bool full = full_member ? flag(full_member) : true;
  auto health = (*m)->check(id, full, typed);
  // An error here means the check gave no result. A host that was checked and found bad is no
  // error: it goes on with health->ok false and is answered with 200.
  if (!health) return error_body(from_manager(health.error()));
  // What was typed is kept only when asked and the check got through.
  if (health->ok && !agent && flag(body->find("save"))) {
    // The two secrets are saved one after the other, not as one unit. If the passphrase fails
    // after the password was kept, the caller gets the error and the password stays saved.
    if (typed.password)
      if (auto kept = (*m)->set_secret(id, ssh_store::SecretKind::Password, *typed.password); !kept)
        return error_body(from_manager(kept.error()));
    if (typed.passphrase)
      if (auto kept = (*m)->set_secret(id, ssh_store::SecretKind::Passphrase, *typed.passphrase); !kept)
        return error_body(from_manager(kept.error()));
  }
  // The second look returns the record with what the check and the saving changed in it. If the
  // connection was deleted or closed to agents meanwhile, the answer is 404 and the health is
  // dropped.
  auto now = visible();
  if (!now) return error_body(no_connection(id));
  json::Value h = json::to_value(*health);
  // Has to happen before the health is moved into the answer; an owner gets the error text
  // unmasked.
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
  // Copied out of the request so that the job on the pool does not reach back into cx.
  std::string cid = id.value, body = cx.request().body;
  const bool agent = acting->is_agent();
  auto ran = co_await api::on_pool([cid, body, agent] { return ping_now(cid, body, agent); });
  // A failure of the pool job itself, not of the ping: ping_now reports its own errors as a normal
  // response, which arrives through the line below.
  if (!ran) co_return error_body(ApiError{500, "internal", ran.error(), {}});
  co_return std::move(*ran);
}

// POST /api/ssh/connections/:id/trust
http::Response trust(api::Context& cx, const Id& id) {
  // The body holds a fingerprint and no connection fields, so the check of member names is
  // switched off.
  auto in = owner_change(cx, false);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  // The person sends back the fingerprint they compared, and the manager is given that text. A
  // request without it is refused, so a key cannot be accepted by an empty click.
  const std::string* fp = text_member(body, "fingerprint");
  if (!fp) return error_body(ApiError{400, "bad_request", "fingerprint is the SHA256:\u2026 the person compared", {}});
  auto c = m->trust(id.value, *fp);
  if (!c) return error_body(from_manager(c.error()));
  // The key has to be stored before this: a connection woken earlier could try again and meet the
  // same key still not accepted.
  ssh_live::shared().wake(id.value);
  ssh_live::shared().start_auto(m);
  return answer(200, "connection", view(*c, false));
}

// POST /api/ssh/connections/:id/forget-key
http::Response forget_key(api::Context& cx, const Id& id) {
  // Reads no body, so it does the owner and store checks itself instead of going through
  // owner_change.
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return error_body(ok.error());
  auto m = connections_store();
  if (!m) return error_body(m.error());
  auto gone = (*m)->forget_key(id.value);
  if (!gone) return error_body(from_manager(gone.error()));
  json::Object o;
  // The number of entries dropped. Zero is no error: it is answered with 200, and the text under
  // "yourKnownHosts" changes to say that the old key must be in the person's own file.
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
  // Checks in the order owner, store, record, so only an owner can learn from the 404 whether an
  // id is saved.
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) return std::unexpected(ok.error());
  auto m = connections_store();
  if (!m) return std::unexpected(m.error());
  auto c = (*m)->store().find(id);
  if (!c) return std::unexpected(no_connection(id));
  // The connection is a copy taken now. It does not follow later changes, so code that runs after
  // a long step should look it up again.
  return std::pair{std::move(*m), std::move(*c)};
}

// POST /api/ssh/connections/:id/duplicate
http::Response duplicate(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) return error_body(in.error());
  auto& [m, body] = *in;
  // Stays empty when the body has no "name" or one that is not a string; naming the copy is then
  // left to the store.
  std::optional<std::string> name;
  if (const std::string* n = text_member(body, "name")) name = *n;
  auto copy = m->store().duplicate(id.value, std::move(name));
  if (!copy) return error_body(from_manager(ssh_manager::from_store(copy.error())));
  return answer(201, "connection", view(*copy, false));
}

// POST /api/ssh/connections/:id/disconnect: the session ends; a kept-up
// connection signs in again by itself.
http::Response disconnect(api::Context& cx, const Id& id) {
  // The record itself is not used. The lookup is there so that an unknown id gets a 404 instead of
  // a cheerful "ok".
  auto c = owner_found(cx, id.value);
  if (!c) return error_body(c.error());
  ssh_live::shared().close_session(id.value);
  return answer(200, "ok", json::Value(true));
}

// GET /api/ssh/connections/:id/forwards
http::Response forwards(api::Context& cx, const Id& id) {
  auto c = owner_found(cx, id.value);
  if (!c) return error_body(c.error());
  // The view is built just to take its "live" member, so this route and the connection's own view
  // show the same status.
  json::Value v = view(c->second, false);
  json::Object o;
  o.push_back("forwards", json::to_value(c->second.forwards));
  const json::Value* live = v.as_object().find("live");
  // Null when the view has no live part, which keeps the member present in every answer of this
  // route that succeeds.
  o.push_back("live", live ? *live : json::Value());
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// Runs the blocking rest of a handler (the vault, the person's files) on the
// blocking pool.
template <class F>
api::Async<http::Response> blocking(F job) {
  // The job is moved into the call and must own what it uses, which is why the handlers capture
  // strings by value. An error from on_pool itself becomes a 500; errors of the job's own work
  // come back as its response.
  auto ran = co_await api::on_pool(std::move(job));
  if (!ran) co_return error_body(ApiError{500, "internal", ran.error(), {}});
  co_return std::move(*ran);
}

// PUT /api/ssh/connections/:id/secret/:kind
api::Async<http::Response> put_secret(api::Context& cx, const Id& id, const Kind& kind) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  // An empty string passes this check, since it is a string; whether an empty secret is acceptable
  // is for set_secret to say.
  const std::string* value = text_member(in->body, "value");
  if (!value) co_return error_body(ApiError{400, "bad_request", "value is the secret", {}});
  // The kind comes from the path. It is turned into the enum before going to the pool, so an
  // unknown kind costs no pool job.
  auto k = secret_kind(kind.value);
  if (!k) co_return error_body(k.error());
  // The value is copied here because the pointer leads into in->body.
  co_return co_await blocking([m = in->m, cid = id.value, kk = *k, v = *value] {
    auto c = m->set_secret(cid, kk, v);
    if (!c) return error_body(from_manager(c.error()));
    // Comes after the secret is stored, so that a connection waiting for it finds it when it tries
    // again.
    ssh_live::shared().wake(cid);
    ssh_live::shared().start_auto(m);
    return answer(200, "connection", view(*c, false));
  });
}

// DELETE /api/ssh/connections/:id/secret/:kind
api::Async<http::Response> delete_secret(api::Context& cx, const Id& id, const Kind& kind) {
  // Unlike put_secret, this neither wakes nor starts anything, and a session that is already open
  // is not closed by it.
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  auto k = secret_kind(kind.value);
  if (!k) co_return error_body(k.error());
  co_return co_await blocking([m = *m, cid = id.value, kk = *k] {
    auto c = m->remove_secret(cid, kk);
    if (!c) return error_body(from_manager(c.error()));
    return answer(200, "connection", view(*c, false));
  });
}

// DELETE /api/ssh/connections/:id: its live state first (also for an id not
// saved), then the record, then its vault entries.
api::Async<http::Response> delete_connection(api::Context& cx, const Id& id) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  co_return co_await blocking([m = *m, cid = id.value] {
    // Stopped first so that nothing keeps working on a connection whose record is going away. The
    // stop is not taken back: if the removal below fails, the record is still saved but its live
    // state has already been ended.
    ssh_live::shared().stop_connection(cid);
    auto gone = m->remove(cid);
    if (!gone) return error_body(from_manager(gone.error()));
    json::Object o;
    o.push_back("deleted", json::Value(gone->id));
    // The name comes from what remove returned, since the record can no longer be looked up at
    // this point.
    o.push_back("name", json::Value(gone->name));
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  });
}

// GET /api/ssh/import: the person's ssh_config's Host blocks, read afresh.
api::Async<http::Response> import_hosts(api::Context& cx) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  co_return co_await blocking([m = *m] {
    // One snapshot for the whole answer, so all rows are compared with the same state of the
    // store.
    const auto saved = m->store().list();
    json::Array hosts;
    for (const auto& row : m->import_candidates()) {
      json::Value v = json::to_value(row);
      // A reference into v: the extra members must be added before v is moved into the list.
      auto& o = v.as_object();
      // Compared by alias alone. A connection saved by hand for the same host under another alias
      // leaves "exists" false.
      o.push_back("exists", json::Value(std::any_of(saved.begin(), saved.end(), [&](const ssh_store::Connection& c) {
                    return c.alias == row.alias;
                  })));
      // Tells the person that the block has a ProxyCommand and that it is not carried over.
      o.push_back("proxyCommandIgnored", json::Value(row.proxy_command.has_value()));
      hosts.push_back(std::move(v));
    }
    json::Object out;
    out.push_back("hosts", json::Value(std::move(hosts)));
    out.push_back("file", json::Value(m->paths().ssh_config.string()));
    return http::Response::json_text(200, json::write(json::Value(std::move(out))));
  });
}

// POST /api/ssh/import {aliases?}: an array filters by its strings; anything
// else imports every block.
api::Async<http::Response> import(api::Context& cx) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  // Empty optional and empty list mean opposite things: without a filter every block is imported,
  // while an empty filter selects no alias.
  std::optional<std::vector<std::string>> filter;
  if (const json::Value* a = in->body.find("aliases"); a && a->is_array()) {
    // Set as soon as "aliases" is an array, before its items are looked at. ["web",3] gives the
    // filter {"web"}, [] gives an empty filter, and the plain string "web" gives none, so that
    // request imports everything.
    filter.emplace();
    for (const auto& e : a->as_array())
      if (e.is_string()) filter->push_back(e.as_string());
  }
  co_return co_await blocking([m = in->m, filter = std::move(filter)] {
    auto made = m->import_ssh_config(filter);
    if (!made) return error_body(from_manager(made.error()));
    json::Array out;
    for (const auto& c : *made) out.push_back(view(c, false));
    return answer(201, "imported", json::Value(std::move(out)));
  });
}

// The connection's live status as its owner view shows it.
json::Value live_of(const std::string& id) { return ssh_live::shared().status_json(id); }

// POST /api/ssh/connections/:id/forwards: saved first, started second; a
// failed start answers its failure beside the saved forward and the status.
api::Async<http::Response> add_forward(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  // Parsed before the pool job, so a malformed forward is refused without touching the store. The
  // id in the result is the one used to start the forward and to find it again below.
  auto f = ssh_manager::forward_from_body(in->body);
  if (!f) co_return error_body(from_manager(f.error()));
  co_return co_await blocking([m = in->m, cid = id.value, spec = *f]() -> http::Response {
    auto saved = m->store().add_forward(cid, spec);
    if (!saved) {
      ApiError e = from_manager(ssh_manager::from_store(saved.error()));
      // A store error that would read as a server fault is told as a bad request; other statuses,
      // such as a 404 for the connection, stay as they are.
      if (e.status == 500) e = ApiError{400, "bad_request", e.message, {}};
      return error_body(e);
    }
    // The result is kept and not returned at once, because a failed start must still be answered
    // together with the forward that is now saved.
    auto started = ssh_live::shared().start_forward(m, cid, spec.id);
    // Starting can take a while, so the record is read again. If the connection was deleted in
    // that time the answer is 404, whatever the start gave.
    auto now = m->store().find(cid);
    if (!now) return error_body(no_connection(cid));
    // Stays null when the forward was removed between the saving and this second look.
    json::Value forward;
    for (const auto& g : now->forwards)
      if (g.id == spec.id) forward = json::to_value(g);
    json::Object o;
    // This body is not made by error_body: it carries the error and its code next to the saved
    // forward, so a client can show the forward and offer to start it again without adding it
    // twice.
    if (!started) {
      const ApiError e = from_manager(started.error());
      o.push_back("error", json::Value(e.message));
      o.push_back("code", json::Value(e.code));
      o.push_back("forward", std::move(forward));
      o.push_back("live", live_of(cid));
      for (const auto& [k, v] : e.details) o.set(k, v);
      // Guards the status line against a number that is no HTTP status: 409 is kept, 0 or 1000
      // becomes 502.
      const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 502;
      return http::Response::json_text(status, json::write(json::Value(std::move(o))));
    }
    o.push_back("forward", std::move(forward));
    o.push_back("live", live_of(cid));
    return http::Response::json_text(201, json::write(json::Value(std::move(o))));
  });
}

// The store's refusal of a forward change: 404 stays, the rest is 400.
ApiError forward_change_error(const ssh_store::StoreError& e) {
  // Folds the statuses that are about the request into one: a 409 or a 500 from the store comes
  // out as 400 with the message kept.
  ApiError out = from_manager(ssh_manager::from_store(e));
  if (out.status != 404) out = ApiError{400, "bad_request", out.message, {}};
  return out;
}

// POST /api/ssh/connections/:id/forwards/:fid/start: wanted, then started.
api::Async<http::Response> start_forward(api::Context& cx, const Id& id, const Fid& fid) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  co_return co_await blocking([m = *m, cid = id.value, f = fid.value]() -> http::Response {
    // Marked as wanted before the start. If the start fails, the mark stays, so the forward still
    // counts as one to keep up.
    if (auto on = m->store().set_forward_auto(cid, f, true); !on) return error_body(forward_change_error(on.error()));
    auto started = ssh_live::shared().start_forward(m, cid, f);
    if (!started) return error_body(from_manager(started.error()));
    return answer(200, "live", std::move(*started));
  });
}

// POST /api/ssh/connections/:id/forwards/:fid/stop: unwanted, then stopped.
api::Async<http::Response> stop_forward(api::Context& cx, const Id& id, const Fid& fid) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  co_return co_await blocking([m = *m, cid = id.value, f = fid.value]() -> http::Response {
    // The mark is cleared before the stop. The other way round, a forward still marked as wanted
    // could be started again between the two steps.
    if (auto off = m->store().set_forward_auto(cid, f, false); !off) return error_body(forward_change_error(off.error()));
    ssh_live::shared().stop_forward(cid, f);
    return answer(200, "live", live_of(cid));
  });
}

// DELETE /api/ssh/connections/:id/forwards/:fid: stopped before the record
// is looked at; an id the connection does not have removes nothing.
api::Async<http::Response> delete_forward(api::Context& cx, const Id& id, const Fid& fid) {
  if (auto ok = require_owner(caller_of(cx.call()), agent_header(cx)); !ok) co_return error_body(ok.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  co_return co_await blocking([m = *m, cid = id.value, f = fid.value]() -> http::Response {
    // Stops even when the removal below is refused, for example because the connection is not
    // saved.
    ssh_live::shared().stop_forward(cid, f);
    if (auto gone = m->store().remove_forward(cid, f); !gone) return error_body(forward_change_error(gone.error()));
    return answer(200, "removed", json::Value(f));
  });
}

// Used twice: as the limit given to read_file for a download, and against the body size for an
// upload. An upload of exactly 67108864 bytes passes and one of 67108865 gets a 413.
constexpr std::uint64_t kFileLimit = 67108864;  // 64 MiB each way

// A missing path and an empty one both come out as "". sftp_list hands that on to resolve_path,
// while download, upload and remove refuse it.
std::string query_path(const api::Context& cx) { return http::query_value(cx.request().query, "path").value_or(""); }

// Exact words only: "1", "yes" and "true" count, while "TRUE", "on" and a missing value are false.
bool truthy(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "yes" || *v == "true"); }

// Failures on the far side are answered as 502, since this service worked and the host behind it
// did not.
ApiError sftp_error(const Error& e) { return ApiError{502, "sftp", e.message, {}}; }

// An SFTP session on the connection (its session marked in use meanwhile)
// and the path resolved on it, then the route's own work.
template <class F>
http::Response on_sftp(ssh_manager::Manager& m, const std::string& cid, const std::string& path, F work) {
  // Has to be a named variable that lives until work returns. As a temporary it would be let go at
  // once, and the session would no longer be marked in use during a long transfer. It is taken
  // before open_sftp so that the opening is covered too.
  auto held = ssh_live::shared().use(cid);
  auto s = ssh_live::shared().open_sftp(m, cid);
  if (!s) return error_body(from_manager(s.error()));
  auto at = ssh::sftp::resolve_path(**s, path);
  if (!at) return error_body(sftp_error(at.error()));
  // The session and the resolved path are locals of this function. The work must finish with them
  // before it returns and must not keep a reference to either.
  return work(**s, *at);
}

// The SFTP routes' start: the owner, the store, the connection.
Result<std::shared_ptr<ssh_manager::Manager>, ApiError> sftp_owner(const api::Context& cx, const std::string& id) {
  // Drops the copy of the connection and keeps the manager: the SFTP routes need to know that the
  // id is saved, and open the session by id.
  auto c = owner_found(cx, id);
  if (!c) return std::unexpected(c.error());
  return std::move(c->first);
}

// GET /api/ssh/connections/:id/sftp?path=
api::Async<http::Response> sftp_list(api::Context& cx, const Id& id) {
  auto m = sftp_owner(cx, id.value);
  if (!m) co_return error_body(m.error());
  // An empty path is allowed here, unlike in the other SFTP routes.
  co_return co_await blocking([m = *m, cid = id.value, path = query_path(cx)]() -> http::Response {
    // Capturing by reference is sound because on_sftp calls this before it returns, while the
    // outer job's captures still exist.
    return on_sftp(*m, cid, path, [&](ssh::SftpSession& sess, const std::string& at) -> http::Response {
      auto entries = ssh::sftp::list_folder(sess, at);
      if (!entries) return error_body(sftp_error(entries.error()));
      json::Array list;
      for (const auto& e : *entries) {
        json::Object o;
        o.push_back("name", json::Value(e.name));
        o.push_back("path", json::Value(e.path));
        o.push_back("isDir", json::Value(e.is_dir));
        o.push_back("isSymlink", json::Value(e.is_symlink));
        o.push_back("size", json::Value(e.size));
        // Null when the server gave no time, so that a missing time is not read as 1970.
        o.push_back("mtime", e.mtime ? json::Value(static_cast<std::uint64_t>(*e.mtime)) : json::Value());
        o.push_back("permissions", json::Value(e.permissions));
        list.push_back(json::Value(std::move(o)));
      }
      json::Object out;
      // The resolved path and not the typed one, so a client that sent a relative or empty path
      // learns where it is.
      out.push_back("path", json::Value(at));
      const auto parent = ssh::sftp::remote_parent(at);
      // Null when remote_parent has nothing to give; a client can take that as the end of the way
      // up.
      out.push_back("parent", parent ? json::Value(*parent) : json::Value());
      out.push_back("entries", json::Value(std::move(list)));
      return http::Response::json_text(200, json::write(json::Value(std::move(out))));
    });
  });
}

}  // namespace

// The Content-Disposition of a download named by the last piece of the path
// as typed: control characters dropped (no header can be injected), quotes
// and backslashes dropped, a name beyond ASCII sent as filename* (UTF-8,
// percent-encoded) beside an ASCII fallback with "_" in its place.
std::string attachment_header(std::string_view typed_path) {
  // Takes what follows the last slash: "/srv/a.txt" gives "a.txt", and a path without a slash is
  // the name itself. A path that ends in a slash leaves an empty name.
  const auto slash = typed_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? typed_path : typed_path.substr(slash + 1);
  // Two forms grow side by side: kept holds all the bytes that survive, for the encoded form, and
  // ascii holds the fallback.
  std::string ascii, kept;
  bool wide = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large numbers and do not turn negative,
    // which would make them look like control characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    kept += static_cast<char>(c);
    if (c >= 0x80) {
      wide = true;
      // One "_" per character, not per byte.
      if ((c & 0xC0) != 0x80) ascii += '_';
    } else {
      ascii += static_cast<char>(c);
    }
  }
  // Quotes and backslashes were dropped above, so the name cannot end the quoted text early and
  // needs no escaping.
  std::string h = "attachment; filename=\"" + ascii + "\"";
  if (wide) {
    static const char* hex = "0123456789ABCDEF";
    std::string enc;
    for (unsigned char c : kept) {
      // Letters, digits and these four marks stand for themselves; every other byte is written as
      // a percent sign and two hex digits. For "é.txt" the bytes C3 A9 become %C3%A9, since C3
      // gives hex[12] and hex[3], so the header has filename="_.txt" and
      // filename*=UTF-8''%C3%A9.txt. A space becomes %20.
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        enc += static_cast<char>(c);
      } else {
        enc += '%';
        enc += hex[c >> 4];
        enc += hex[c & 15];
      }
    }
    h += "; filename*=UTF-8''" + enc;
  }
  return h;
}

namespace {

// GET /api/ssh/connections/:id/sftp/file?path=
api::Async<http::Response> sftp_download(api::Context& cx, const Id& id) {
  auto m = sftp_owner(cx, id.value);
  if (!m) co_return error_body(m.error());
  const std::string path = query_path(cx);
  // Refused here because an empty path would otherwise be resolved to some folder on the host,
  // which is no file to download.
  if (path.empty()) co_return error_body(ApiError{400, "bad_request", "path is the file to download", {}});
  co_return co_await blocking([m = *m, cid = id.value, path]() -> http::Response {
    return on_sftp(*m, cid, path, [&](ssh::SftpSession& sess, const std::string& at) -> http::Response {
      // The whole file is held in memory and sent as one body, which is why the limit is passed
      // down to the read.
      auto bytes = ssh::sftp::read_file(sess, at, kFileLimit);
      if (!bytes) return error_body(sftp_error(bytes.error()));
      http::Response r;
      r.status = 200;
      r.headers.set("Content-Type", "application/octet-stream");
      // Named after the path the client typed, not the resolved one, so a link downloads under the
      // name the person saw.
      r.headers.set("Content-Disposition", attachment_header(path));
      r.body = std::move(*bytes);
      return r;
    });
  });
}

// PUT /api/ssh/connections/:id/sftp/file?path=&overwrite=
api::Async<http::Response> sftp_upload(api::Context& cx, const Id& id) {
  auto m = sftp_owner(cx, id.value);
  if (!m) co_return error_body(m.error());
  const std::string path = query_path(cx);
  if (path.empty()) co_return error_body(ApiError{400, "bad_request", "path is where to put the file", {}});
  const bool overwrite = truthy(http::query_value(cx.request().query, "overwrite"));
  // Checked before the pool job and before a session is opened, so an upload that is too large
  // costs nothing on the host.
  if (cx.request().body.size() > kFileLimit)
    co_return error_body(ApiError{413, "too_large",
                                  std::to_string(cx.request().body.size()) + " bytes is over the " +
                                      std::to_string(kFileLimit) + " byte limit of one upload",
                                  {}});
  // The body is moved to spare a second copy of up to 64 MiB. The request no longer holds it
  // afterwards, so anything that needs its size or text from cx has to come before this line.
  co_return co_await blocking([m = *m, cid = id.value, path, overwrite, body = std::move(cx.request().body)]() -> http::Response {
    return on_sftp(*m, cid, path, [&](ssh::SftpSession& sess, const std::string& at) -> http::Response {
      if (auto w = ssh::sftp::write_file(sess, at, body, overwrite); !w) {
        // The clash is recognised by the words of the error, so write_file's message and this text
        // must change together; otherwise an existing file would be answered as a 502 and not as a
        // 409.
        if (w.error().message.find("exists already") != std::string::npos)
          return error_body(ApiError{409, "exists", w.error().message, {}});
        return error_body(sftp_error(w.error()));
      }
      json::Object o;
      o.push_back("path", json::Value(at));
      o.push_back("bytes", json::Value(static_cast<std::uint64_t>(body.size())));
      return http::Response::json_text(201, json::write(json::Value(std::move(o))));
    });
  });
}

// Whether removing R is refused: a ".." piece, the root or a top-level
// folder, or the login folder itself.
bool refused_removal(std::string_view resolved, std::string_view home) {
  // Splits a path at its slashes. With keep_dots every piece is returned as it is; without it,
  // empty pieces and "." are dropped, so "/home//user/." and "/home/user" both give
  // {"home","user"}.
  auto pieces = [](std::string_view p, bool keep_dots) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The "<=" lets the loop see the empty piece after a last slash, and it also ends the loop:
    // when no slash is left, j is p.size() and i becomes one more than that.
    while (i <= p.size()) {
      const std::size_t j = std::min(p.find('/', i), p.size());
      std::string piece(p.substr(i, j - i));
      if (keep_dots || (!piece.empty() && piece != ".")) out.push_back(std::move(piece));
      i = j + 1;
    }
    return out;
  };
  // Looked for before anything is counted, because ".." would make the count wrong: "/srv/data/.."
  // has three pieces but names a top-level folder.
  for (const auto& piece : pieces(resolved, true))
    if (piece == "..") return true;
  const auto r = pieces(resolved, false);
  // With home "/home/user": "/" has no pieces and "/srv" has one, so both are refused;
  // "/home/user" has two but equals home and is refused; "/home/user/old" has three and may go. A
  // folder that contains a deeper home is not compared here.
  return r.size() < 2 || r == pieces(home, false);
}

// DELETE /api/ssh/connections/:id/sftp?path=
api::Async<http::Response> sftp_remove(api::Context& cx, const Id& id) {
  auto m = sftp_owner(cx, id.value);
  if (!m) co_return error_body(m.error());
  const std::string path = query_path(cx);
  if (path.empty()) co_return error_body(ApiError{400, "bad_request", "path is what to remove", {}});
  co_return co_await blocking([m = *m, cid = id.value, path]() -> http::Response {
    return on_sftp(*m, cid, path, [&](ssh::SftpSession& sess, const std::string& at) -> http::Response {
      // The login folder is asked from the host itself, on the same session that will do the
      // removal. If it cannot be had, nothing is removed.
      auto home = ssh::sftp::home(sess);
      if (!home) return error_body(sftp_error(home.error()));
      // Judged on the resolved path, so a relative path is measured by where it really leads; the
      // message quotes the path as the person typed it.
      if (refused_removal(at, *home))
        return error_body(ApiError{400, "refused_path",
                                   in_quotes(path) + " is the root, the login folder, a top-level folder or has `..` in "
                                                     "it: REZ removes below those, never them",
                                   {}});
      if (auto gone = ssh::sftp::remove(sess, at); !gone) return error_body(sftp_error(gone.error()));
      return answer(200, "removed", json::Value(at));
    });
  });
}

// POST /api/ssh/connections/:id/sftp/mkdir {path}
api::Async<http::Response> sftp_mkdir(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  const std::string* path = text_member(in->body, "path");
  // Only the type is checked here: an empty text goes on to resolve_path.
  if (!path) co_return error_body(ApiError{400, "bad_request", "path is the folder", {}});
  co_return co_await blocking([m = in->m, cid = id.value, p = *path]() -> http::Response {
    auto s = ssh_live::shared().open_sftp(*m, cid);
    if (!s) return error_body(from_manager(s.error()));
    auto at = ssh::sftp::resolve_path(**s, p);
    if (!at) return error_body(sftp_error(at.error()));
    if (auto made = ssh::sftp::make_folder(**s, *at); !made) return error_body(sftp_error(made.error()));
    // Answers with the resolved path, so the client knows where a relative name ended up.
    return answer(200, "path", json::Value(*at));
  });
}

// Declared ahead because launch_from_ticket calls it before its definition further down.
Result<pty::SpawnSpec, ApiError> ssh_spawn(const ssh_manager::Manager& m, const ssh_store::Connection& c,
                                           std::uint16_t cols, std::uint16_t rows);

// A terminal of an "ssh:" profile: its ticket, then its connection's ssh.
Result<pty::SpawnSpec> launch_from_ticket(const std::string& profile, std::uint16_t cols, std::uint16_t rows) {
  // The ticket is turned into a connection id first, so without a valid one neither the store nor
  // ssh is reached.
  auto id = ssh_terminal::use_ticket(profile);
  if (!id) return std::unexpected(id.error());
  auto m = ssh_manager::shared();
  if (!m) return std::unexpected(m.error());
  // The ticket carries an id and no copy of the record, so the terminal starts from the record as
  // it is now, and a connection deleted since the ticket was issued is told as such.
  auto c = (*m)->store().find(*id);
  if (!c) return std::unexpected(Error{"the connection " + *id + " was deleted"});
  auto spec = ssh_spawn(**m, *c, cols, rows);
  // The terminal side expects a plain Error, so the status and code of the ApiError are dropped
  // and the message is kept.
  if (!spec) return std::unexpected(Error{spec.error().message});
  return std::move(*spec);
}

// The spawn of an SSH terminal for a connection: the system ssh with its
// arguments, in the home folder, the askpass variables beside the terminal
// environment (never the machine token), its first line shown.
Result<pty::SpawnSpec, ApiError> ssh_spawn(const ssh_manager::Manager& m, const ssh_store::Connection& c,
                                           std::uint16_t cols, std::uint16_t rows) {
  // Both ways to a terminal, the owner's ticket and the agent's pane, get their command from this
  // one request, so they cannot drift apart.
  auto req = ssh_terminal::launch_request(m, c);
  if (!req) return std::unexpected(from_manager(req.error()));
  pty::SpawnSpec spec;
  spec.program = req->program;
  spec.args = req->args;
  spec.cwd = req->cwd;
  spec.env = req->env;
  spec.banner = req->first_line;
  // For display: this text is made from the connection, apart from the program and arguments that
  // are really started.
  spec.command_shown = ssh_terminal::command_text(c);
  spec.label = "SSH \u00b7 " + c.name;
  spec.cols = cols;
  spec.rows = rows;
  // Part of keeping the owner's credentials out of the child: a terminal for an agent is made by
  // this same function, so the flag must not depend on who asked.
  spec.no_owner_credentials = true;
  return spec;
}

// Adds the waiting key to a host-key refusal.
ApiError with_host_key(ApiError e, ssh_manager::Manager& m, const std::string& id) {
  // Any other error goes back unchanged.
  if (e.code != "host_key_unknown" && e.code != "host_key_changed") return e;
  if (e.details.find("hostKey")) return e;
  // Read from the record after the refusal, since that is where a key waiting for a decision is
  // kept. If there is none, the error goes out without "hostKey".
  if (auto c = m.store().find(id); c && c->pending_key) e.details.set("hostKey", json::to_value(*c->pending_key));
  return e;
}

// POST /api/ssh/connections/:id/open?run=: the owner gets a ticket the
// window turns into a tab (and, with run, the program line); an agent a
// pane on a connection opened to agents.
api::Async<http::Response> open_terminal(api::Context& cx, const Id& id) {
  auto acting = caller_agent(caller_of(cx.call()), agent_header(cx));
  if (!acting) co_return error_body(acting.error());
  auto m = connections_store();
  if (!m) co_return error_body(m.error());
  const bool run = truthy(http::query_value(cx.request().query, "run"));
  co_return co_await blocking([m = *m, cid = id.value, agent = acting->is_agent(), run]() -> http::Response {
    auto c = m->store().find(cid);
    // The same rule as in get_connection: an agent gets a 404 for a connection it may not use.
    if (!c || (agent && !c->agent_access)) return error_body(no_connection(cid));
    if (agent) {
      // The request carries no size, so an agent's pane starts at a fixed 120 columns by 36 rows.
      auto spec = ssh_spawn(*m, *c, 120, 36);
      if (!spec) return error_body(spec.error());
      // Checked before the process is started, so that an unknown or changed key comes back as an
      // error with the key in it and not as a question inside a pane.
      if (auto key = ssh_live::shared().check_first_hop_key(*m, cid); !key)
        return error_body(with_host_key(from_manager(key.error()), *m, cid));
      spec->slot = "dock";
      // Eight characters of a random text make the id; the same id is answered below as both the
      // pane's and the terminal's.
      const std::string tid = "pane-" + ssh_terminal::random_nonce().substr(0, 8);
      auto started = pty::spawn_terminal(tid, std::move(*spec), false);
      if (!started) return error_body(ApiError{502, "spawn_failed", started.error(), {}});
      json::Object pane;
      pane.push_back("pane_id", json::Value(tid));
      pane.push_back("terminal_id", json::Value(tid));
      pane.push_back("label", json::Value("SSH \u00b7 " + c->name));
      json::Object o;
      o.push_back("pane", json::Value(std::move(pane)));
      o.push_back("connection", json::Value(cid));
      return http::Response::json_text(200, json::write(json::Value(std::move(o))));
    }
    // The program and the arguments are tried here and the results thrown away: it is better that
    // the Open press fails with a clear error than that a tab opens and dies. The real launch
    // builds them again.
    if (auto program = ssh_terminal::find_ssh(); !program) return error_body(from_manager(program.error()));
    if (auto args = ssh_terminal::ssh_arguments(*m, *c); !args) return error_body(from_manager(args.error()));
    if (auto key = ssh_live::shared().check_first_hop_key(*m, cid); !key)
      return error_body(with_host_key(from_manager(key.error()), *m, cid));
    // Issued after the three checks, so an open refused by them leaves no ticket behind.
    const std::string nonce = ssh_terminal::issue_ticket(cid);
    json::Object o;
    o.push_back("id", json::Value(cid));
    // The form that launch_from_ticket gets back as its profile: "ssh:", the connection id, ":"
    // and the nonce.
    o.push_back("profile", json::Value("ssh:" + cid + ":" + nonce));
    o.push_back("title", json::Value("SSH \u00b7 " + c->name));
    o.push_back("command", json::Value(ssh_terminal::command_text(*c)));
    // Gives the owner the full command to start it without a tab. The program goes first in argv,
    // as a process launch expects, and the environment comes as an object of texts. An agent's
    // request has already returned and does not reach this.
    if (run) {
      auto req = ssh_terminal::launch_request(*m, *c);
      if (!req) return error_body(from_manager(req.error()));
      json::Array argv;
      argv.push_back(json::Value(req->program));
      for (const auto& a : req->args) argv.push_back(json::Value(a));
      json::Object env;
      for (const auto& [k, v] : req->env) env.push_back(k, json::Value(v));
      json::Object r;
      r.push_back("argv", json::Value(std::move(argv)));
      r.push_back("env", json::Value(std::move(env)));
      o.push_back("run", json::Value(std::move(r)));
    }
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  });
}

// POST /api/ssh/askpass {nonce, prompt}: the one SSH route without a
// credential, on the loopback listener only; the nonce is the proof. The
// answer is the secret as text, never kept.
api::Async<http::Response> askpass(api::Context& cx) {
  // Checked before the body is parsed. This route asks for no credential, so the listener the
  // request came in on is the first barrier and the nonce the second.
  if (cx.request().listener != http::Listener::Loopback)
    co_return error_body(ApiError{403, "askpass_refused", "ssh's questions are answered on this computer only", {}});
  auto body = json_body(cx.request().body);
  if (!body) co_return error_body(body.error());
  const std::string* nonce = text_member(*body, "nonce");
  const std::string* prompt = text_member(*body, "prompt");
  if (!nonce || !prompt) co_return error_body(ApiError{400, "bad_request", "nonce and prompt are texts", {}});
  // Both texts are copied, since the pointers lead into the body of this coroutine.
  co_return co_await blocking([n = *nonce, p = *prompt]() -> http::Response {
    auto secret = ssh_terminal::answer(n, p);
    http::Response r = secret ? http::Response::text(200, std::move(*secret)) : error_body(from_manager(secret.error()));
    // Set after the choice between secret and error, so both answers carry it and no cache along
    // the way keeps a secret.
    r.headers.set("Cache-Control", "no-store");
    return r;
  });
}

// The plan of an install on the connection's host, from a fresh probe.
struct Plan {
  // The same probe twice: as JSON for the answer and the hash, and in facts as the typed form that
  // judge reads.
  json::Value probe;
  ssh::Probe facts;
  json::Array commands;
  std::string hash;
};
Result<Plan, ApiError> plan_for(ssh_manager::Manager& m, const std::string& id,
                                const std::optional<std::string>& install_command) {
  // Probes the host each time and keeps nothing between requests. This is what lets bootstrap_run
  // notice that the host changed after the person read the plan.
  auto probe = ssh_live::shared().probe_host(m, id);
  if (!probe) return std::unexpected(from_manager(probe.error()));
  Plan p;
  p.facts = *probe;
  p.probe = json::to_value(*probe);
  p.commands = ssh_bootstrap::install_commands(install_command);
  // Has to come last, as it covers the id, the probe and the commands. A difference in one of them
  // is meant to give another hash, so an approval counts for this host in this state with this
  // command.
  p.hash = ssh_bootstrap::plan_hash(id, p.probe, p.commands);
  return p;
}

// Like text_member but with a copy of the text, so that it can be captured by a job that must not
// point into the body.
std::optional<std::string> text_of(const json::Object& o, std::string_view k) {
  const std::string* t = text_member(o, k);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// POST /api/ssh/connections/:id/bootstrap/plan {installCommand?}
api::Async<http::Response> bootstrap_plan(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  co_return co_await blocking([m = in->m, cid = id.value, line = text_of(in->body, "installCommand")]() -> http::Response {
    auto plan = plan_for(*m, cid, line);
    if (!plan) return error_body(plan.error());
    // The verdict informs and does not block: a plan with reasons against it is still answered
    // with 200 and its hash. Warnings do not change "ok"; a single reason makes it false.
    const auto fit = ssh_bootstrap::judge(plan->facts);
    json::Array reasons, warnings;
    for (const auto& r : fit.reasons) reasons.push_back(json::Value(r));
    for (const auto& w : fit.warnings) warnings.push_back(json::Value(w));
    json::Object f;
    f.push_back("ok", json::Value(fit.reasons.empty()));
    f.push_back("reasons", json::Value(std::move(reasons)));
    f.push_back("warnings", json::Value(std::move(warnings)));
    json::Object o;
    o.push_back("connection", json::Value(cid));
    // Moved out, so nothing below may read the probe from the plan again; the hash was worked out
    // before and is not affected.
    o.push_back("probe", std::move(plan->probe));
    o.push_back("fit", json::Value(std::move(f)));
    o.push_back("commands", json::Value(std::move(plan->commands)));
    o.push_back("planHash", json::Value(plan->hash));
    o.push_back("approvalNeeded", json::Value(true));
    o.push_back("after", json::Value(std::string(
                             "When the host's REZ is running, give its pairing code to `rez-host` (rez ssh join): REZ "
                             "reaches it through a forward to its loopback port 7422, nothing opened to the internet.")));
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  });
}

// POST /api/ssh/connections/:id/bootstrap/run {approve, installCommand?}:
// only the plan the person approved by its hash, only the person's own
// line, its length logged and never its text.
api::Async<http::Response> bootstrap_run(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  // Must be a text. An approval such as true is refused, because it would not say which plan was
  // read.
  auto approve = text_of(in->body, "approve");
  if (!approve) co_return error_body(ApiError{400, "bad_request", "approve is the planHash of the plan the person read", {}});
  // The hash is trimmed, so one pasted with a line break at its end still matches. The install
  // command goes on as it came, since it is part of what the hash covers.
  co_return co_await blocking([m = in->m, cid = id.value, line = text_of(in->body, "installCommand"),
                               approved = std::string(text::trim(*approve))]() -> http::Response {
    // The plan is made again from a fresh probe and the command in this request, not fetched from
    // memory. The caller must therefore send the same installCommand as for the plan, or the
    // hashes differ.
    auto plan = plan_for(*m, cid, line);
    if (!plan) return error_body(plan.error());
    if (approved != plan->hash) {
      ApiError e{409, "plan_changed",
                 "the plan is not the one that was approved (the host or the command changed): read the new plan and "
                 "approve it",
                 {}};
      // The new hash goes along with the refusal, but nothing has run: the person has to approve
      // in a second request.
      e.details.set("planHash", json::Value(plan->hash));
      return error_body(e);
    }
    // Pointers into plan->commands, so the plan must stay in place and its commands must not be
    // moved while the steps run. Only entries whose "runnable" is the boolean true are taken; a
    // missing member or a text "true" does not count.
    std::vector<const json::Object*> runnable;
    for (const auto& c : plan->commands)
      if (const json::Value* r = c.as_object().find("runnable"); r && r->is_bool() && r->as_bool())
        runnable.push_back(&c.as_object());
    if (runnable.empty())
      return error_body(ApiError{409, "nothing_runnable",
                                 "the plan has no command REZ may run: give installCommand, or run the install in a "
                                 "terminal tab yourself",
                                 {}});
    // Held until the last step is done, so that the session counts as in use between the commands
    // as well.
    auto held = ssh_live::shared().use(cid);
    auto session = ssh_live::shared().open_session(*m, cid, {});
    if (!session) return error_body(from_manager(session.error()));
    bool ok = true;
    json::Array steps;
    // Runs the steps one after another on the same session and stops at the first that fails,
    // since later ones may build on it.
    for (const json::Object* c : runnable) {
      const std::string shell = text_member(*c, "shell") ? *text_member(*c, "shell") : std::string();
      logs::info_with_details("ssh", "bootstrap on " + cid + ": running the approved line (" +
                                         std::to_string(text::char_count(shell)) + " characters)");
      const auto t0 = std::chrono::steady_clock::now();
      auto ran = ssh::session::run_command(**session, shell, std::nullopt, 262144, std::chrono::seconds(900));
      // For a command that gave no result at all. The steps done so far are not part of this
      // answer, unlike with a command that ran and failed.
      if (!ran) return error_body(ApiError{502, "run_failed", ran.error().message, {}});
      json::Object step;
      const json::Value* cid_member = c->find("id");
      step.push_back("id", cid_member ? *cid_member : json::Value());
      // Null when the command ended without an exit status, which the test below counts as a
      // failure: an empty optional does not equal 0.
      step.push_back("exitCode", ran->exit_status ? json::Value(static_cast<std::uint64_t>(*ran->exit_status)) : json::Value());
      // The end of the output is kept, because that is where an install says why it stopped.
      step.push_back("stdout", json::Value(ssh_bootstrap::last_chars(ran->stdout_bytes, 4000)));
      step.push_back("stderr", json::Value(ssh_bootstrap::last_chars(ran->stderr_bytes, 2000)));
      step.push_back("ms", json::Value(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      std::chrono::steady_clock::now() - t0)
                                                                      .count())));
      // Added before the result is judged, so the failed step with its output is the last one in
      // the list. The answer is 200 even then, with "ok" false.
      steps.push_back(json::Value(std::move(step)));
      if (ran->exit_status != std::optional<std::uint32_t>(0)) {
        ok = false;
        break;
      }
    }
    json::Object o;
    o.push_back("ok", json::Value(ok));
    o.push_back("steps", json::Value(std::move(steps)));
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  });
}

// POST /api/ssh/connections/:id/rez-host: a kept local forward to the host's
// own loopback service, its hello asked through it, and the pairing code
// rewritten to the forward's address. The code carries the host's token:
// it is never logged.
api::Async<http::Response> rez_host(api::Context& cx, const Id& id) {
  auto in = owner_change(cx, false);
  if (!in) co_return error_body(in.error());
  const std::string* code = text_member(in->body, "code");
  if (!code) co_return error_body(ApiError{400, "bad_request", "code is the pairing code the host's Rez gave", {}});
  // Used when "remotePort" is missing or is not a number. A value of 70000 is refused with a 400
  // before it could be cut down to 16 bits and point to some other port.
  std::uint16_t remote_port = 7422;
  if (const json::Value* p = in->body.find("remotePort"); p && p->is_number()) {
    std::uint64_t n = 0;
    if (p->get_u64(n)) {
      if (n > 65535) co_return error_body(ApiError{400, "bad_request", "remotePort is a port number", {}});
      remote_port = static_cast<std::uint16_t>(n);
    }
  }
  std::string remote_host = "127.0.0.1";
  if (const std::string* h = text_member(in->body, "remoteHost")) remote_host = *h;
  // The name comes from the body and goes into a saved forward, so it must pass the store's rule
  // for a host before anything is written.
  if (auto ok = ssh_store::token_rule("host", remote_host); !ok)
    co_return error_body(ApiError{400, "bad_request", ok.error().message, {}});
  // Decoded before the pool job: a bad code is told at once, without a forward being added or a
  // session opened.
  auto offer = remote::decode_pairing_code(*code);
  if (!offer) co_return error_body(ApiError{400, "bad_request", offer.error().message, {}});
  // Mutable because the job puts the forward's address into its own copy of the offer.
  co_return co_await blocking([m = in->m, cid = id.value, remote_host, remote_port, offer = *offer]() mutable -> http::Response {
    auto c = m->store().find(cid);
    if (!c) return error_body(no_connection(cid));
    // Looks for a forward that already does this, so asking twice does not save a second one. The
    // kind, the loopback listening address and the target must match; the listening port is not
    // compared.
    std::string fid;
    for (const auto& f : c->forwards)
      if (f.kind == ssh_store::ForwardKind::Local && f.listen_host == "127.0.0.1" && f.target_host == remote_host &&
          f.target_port == remote_port) {
        fid = f.id;
        break;
      }
    if (fid.empty()) {
      ssh_store::ForwardSpec spec;
      spec.id = ssh_store::new_forward_id();
      spec.target_host = remote_host;
      spec.target_port = remote_port;
      spec.note = "the host's Rez, for the workbench";
      auto saved = m->store().add_forward(cid, spec);
      // The same folding as in the forward routes: a missing connection stays 404 and other
      // refusals are 400.
      if (!saved) return error_body(forward_change_error(saved.error()));
      fid = spec.id;
    }
    // The port of the forward as the live state shows it while it is up.
    auto live_port = [&]() -> std::optional<std::uint64_t> {
      // Asked afresh on each call, since the status changes once the forward has started. Null or
      // missing rows simply give no port.
      const json::Value live = live_of(cid);
      if (const json::Value* rows = live.find("forwards"); rows && rows->is_array())
        for (const auto& r : rows->as_array()) {
          const json::Value* rid = r.find("id");
          const json::Value* p = r.find("port");
          const json::Value* up = r.find("up");
          std::uint64_t n = 0;
          // A row counts when its id matches, its port is above zero and it is not marked as down.
          // With port 40123 and "up" false it is passed over; with "up" missing it gives 40123.
          if (rid && rid->is_string() && rid->as_string() == fid && p && p->get_u64(n) && n > 0 &&
              !(up && up->is_bool() && !up->as_bool()))
            return n;
        }
      return std::nullopt;
    };
    auto unreachable = [&](const std::string& why) {
      return error_body(ApiError{502, "host_unreachable",
                                 "the forward is up, but the host's Rez does not answer on it (" + why +
                                     "); is Rez running there, bound to its loopback " + std::to_string(remote_port) + "?",
                                 {}});
    };
    // A forward that is up already is used as it is; the start below is for the case without a
    // port.
    std::optional<std::uint64_t> port = live_port();
    if (!port) {
      if (auto started = ssh_live::shared().start_forward(m, cid, fid); !started) {
        // The two failures are told apart by the code and by words in the message, so a change to
        // that wording would turn the helpful "is Rez running there" into the plain forward error.
        const ApiError e = from_manager(started.error());
        // A target that refuses the server's connection is a host whose
        // service does not run; the forward stays saved.
        if (e.code == "forward_failed" && e.message.find(" cannot reach ") != std::string::npos)
          return unreachable(e.message);
        return error_body(e);
      }
      // Asked again through the same test as before, so a forward that reports a start but no
      // usable port is still caught below.
      port = live_port();
    }
    if (!port) return error_body(ApiError{502, "forward_failed", "the forward has no port", {}});
    const std::string url = "http://127.0.0.1:" + std::to_string(*port);
    // Three outcomes: a text says why there was no answer, NoHost means that something else
    // answered on that port, and a JSON value is the hello itself. The first two return here, so
    // the value can be taken out below.
    const remote::Hello hello = remote::probe_hello(url);
    if (const auto* why = std::get_if<std::string>(&hello)) return unreachable(*why);
    if (std::holds_alternative<remote::NoHost>(hello))
      return error_body(ApiError{502, "not_a_rez_host",
                                 url + " (the host's port " + std::to_string(remote_port) + ") is not a Rez host", {}});
    const json::Value& v = std::get<json::Value>(hello);
    const std::string answered = v.find("hostId")->as_string();
    // The code names the machine it was made on. Without this comparison a code from another host
    // would be rewritten to lead here, and the workbench would take this machine for that one.
    if (answered != offer.host_id)
      return error_body(ApiError{409, "other_host",
                                 "the Rez on this connection is host " + json::write(json::Value(answered)) +
                                     ", not the " + offer.host_id + " of the pairing code",
                                 {}});
    // Replaces the whole list, so the addresses the host offered itself are gone and the forward
    // is the one way in. It has to come before offer_links, which builds the new code from the
    // offer.
    offer.urls = {url};
    json::Object o;
    const json::Value links = remote::offer_links(offer);
    o.push_back("code", *links.find("code"));
    o.push_back("url", url);
    o.push_back("forward", fid);
    o.push_back("hostId", answered);
    const json::Value* name = v.find("name");
    // The host's name is optional: anything but a text is answered as null.
    o.push_back("name", name && name->is_string() ? *name : json::Value());
    o.push_back("next", "POST /api/remote/hosts {code} adds it; the forward stays up (and again after a reconnect)");
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  });
}

}  // namespace

// Binds each path and method to its handler. The names after the colons must stay the ones in the
// Param types above, "id", "kind" and "fid", since that is how a handler gets its values.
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
  routes.del("/api/ssh/connections/:id", &delete_connection);
  routes.put("/api/ssh/connections/:id/secret/:kind", &put_secret);
  routes.del("/api/ssh/connections/:id/secret/:kind", &delete_secret);
  routes.get("/api/ssh/import", &import_hosts);
  routes.post("/api/ssh/import", &import);
  // The rest come with terminals, supervised forwards, SFTP and host
  // bootstrap.
  routes.post("/api/ssh/connections/:id/open", &open_terminal);
  // Registered like the others; what sets it apart is inside the handler, which checks the
  // listener and not the caller.
  routes.post("/api/ssh/askpass", &askpass);
  // The terminals' "ssh:" profiles start from a ticket an Open press issued.
  terminal_launch::set_ssh_profile_launch(&launch_from_ticket);
  routes.post("/api/ssh/connections/:id/forwards", &add_forward);
  routes.del("/api/ssh/connections/:id/forwards/:fid", &delete_forward);
  routes.post("/api/ssh/connections/:id/forwards/:fid/start", &start_forward);
  routes.post("/api/ssh/connections/:id/forwards/:fid/stop", &stop_forward);
  routes.get("/api/ssh/connections/:id/sftp", &sftp_list);
  routes.del("/api/ssh/connections/:id/sftp", &sftp_remove);
  routes.post("/api/ssh/connections/:id/sftp/mkdir", &sftp_mkdir);
  // Download and upload share this path and differ by method, while listing and removing use the
  // shorter path above.
  routes.get("/api/ssh/connections/:id/sftp/file", &sftp_download);
  routes.put("/api/ssh/connections/:id/sftp/file", &sftp_upload);
  routes.post("/api/ssh/connections/:id/bootstrap/plan", &bootstrap_plan);
  routes.post("/api/ssh/connections/:id/bootstrap/run", &bootstrap_run);
  routes.post("/api/ssh/connections/:id/rez-host", &rez_host);
}

}  // namespace rez::ssh_routes
