/*
 * Answers the /api/remote requests: serving settings, grants and their links, known hosts, the
 * account's host directory, and who the caller is. Handlers that read or change the person's own
 * data first pass person_only, then work on the settings file through the store and pairing
 * functions, and shape the reply with the view functions, which leave tokens out. Replies that do
 * carry a token go through no_store. The terminal lister and the account directory are
 * process-wide slots filled by setters, both behind one lock, and are copied out before use.
 * router ties the paths to the handlers.
 */
#include "bridge/remote/routes.hpp"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <variant>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/gate/gate.hpp"
#include "control/router/router.hpp"
#include "service/daemon/daemon.hpp"
#include "service/daemon/http_client.hpp"
#include "service/known_values/known_values.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "service/remote_slot/slot.hpp"
#include "bridge/remote/access.hpp"
#include "bridge/remote/bodies.hpp"
#include "bridge/remote/offer.hpp"
#include "bridge/remote/owner.hpp"
#include "bridge/remote/pairing.hpp"
#include "bridge/remote/serve.hpp"
#include "bridge/remote/store.hpp"
#include "bridge/remote/tokens.hpp"

namespace rez::remote {

using api::ApiError;
using api::Failure;
using Reply = Result<json::Value, Failure>;
using Id = api::Param<"id">;

namespace {

// Every refusal is {"error": sentence}.
Failure err(std::uint16_t status, std::string s) { return api::refusal_of(ApiError{status, std::move(s)}); }
Failure bad(std::string s) { return err(400, std::move(s)); }

// The person at this machine: the machine token or the owner's own account
// (or a signed URL of theirs), never the terminal credential every child of
// the service holds, an agent grant or a remote seat, whatever the headers.
Result<void, Failure> person_only(const api::Context& cx) {
  // A call with no seat is refused here, as is an Owner seat marked terminal.
  const auto& seat = cx.call().seat;
  if (seat)
    if (const auto* o = std::get_if<gate::Owner>(&*seat); o && !o->terminal) return {};
  return std::unexpected(err(403, "remote access is the person's own: a terminal, an agent or a remote seat "
                                       "cannot read or change it"));
}

// Goes by the listener the connection came in on, which no header sent by the client can change.
bool via_serve_listener(const api::Context& cx) { return cx.request().listener == http::Listener::Remote; }

// For answers that may carry a token: the header keeps browsers and proxies from storing them.
http::Response no_store(json::Value v) {
  auto r = http::Response::json_text(200, json::write(v));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

void remote_log(logs::Level level, const std::string& message) { logs::write_entry(level, "remote", "remote", message); }

Reply get_serve(api::Context& cx) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  return serve_state_json(load_settings());
}

// Saves the patch first and then brings the listener in line with it. The answer is built from a
// fresh load, so it shows what was stored and not what was asked for.
Reply put_serve(api::Context& cx, const ServePatch& patch) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  // Checked before anything is applied, so a patch refused here leaves the file and the running
  // listener alone.
  if (auto ok = check_serve_patch(patch); !ok) return std::unexpected(bad(ok.error().message));
  auto applied = apply_serve_patch(patch);
  if (!applied) return std::unexpected(bad(applied.error().message));
  if (applied->serve.enabled) {
    // The settings are already saved as enabled at this point. If the listener cannot start,
    // disable_serving is called before the 400 goes out, so that the file does not go on asking
    // for a listener that failed.
    if (auto started = restart_serving(applied->serve); !started) {
      (void)disable_serving();
      return std::unexpected(bad(started.error().message));
    }
  } else {
    remote_slot::stop_serving();
  }
  return serve_state_json(load_settings());
}

// Revoked grants are not filtered out here; revokedAt in the view tells them apart.
Reply list_grants(api::Context& cx) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  json::Array out;
  for (const auto& g : load_settings().grants) out.push_back(grant_view(g));
  return json::Value(json::Object{{"grants", json::Value(std::move(out))}});
}

// Makes a grant and returns its token together with the offer that carries it. Addresses are
// checked before minting, so a refused list leaves no grant behind.
Result<http::Response, Failure> mint_grant(api::Context& cx, const GrantBody& body) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  const RemoteFile before = load_settings();
  const std::vector<std::string> reachable = reachable_urls(before.serve, address_port(before.serve));
  // Left unset when the caller names no addresses. The grant is then tied to none, and the offer
  // carries whatever is reachable now.
  std::optional<std::vector<std::string>> reach;
  if (body.urls) {
    auto checked = check_grant_urls(*body.urls, reachable);
    if (!checked) return std::unexpected(bad(checked.error().message));
    reach = std::move(*checked);
  }
  auto minted = mint_grant_token(body.name, reach);
  if (!minted) return std::unexpected(bad(minted.error().message));
  // Loaded again after minting, so the offer's host id and name come from the file as it stands
  // now.
  const RemoteFile after = load_settings();
  Offer offer{1, after.host_id, after.host_name, reach ? *reach : reachable, minted->token};
  json::Object o;
  o.push_back("grant", grant_view(minted->grant));
  o.push_back("token", minted->token);
  o.push_back("offer", offer_links(offer));
  return no_store(json::Value(std::move(o)));
}

Reply revoke(api::Context& cx, const Id& id) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  if (auto done = revoke_grant(id.value); !done) return std::unexpected(err(404, done.error().message));
  // Runs only after revoke_grant has succeeded, so an unknown id ends in a 404 with no further
  // effect.
  grant_revoked(id.value);
  return json::Value(json::Object{{"ok", json::Value(true)}});
}

// Rebuilds the offer of an existing grant from its sealed token. The answers differ by cause: 403
// for the wrong listener or seat, 404 for an unknown or revoked grant, and 409 for a live grant
// whose link cannot be shown.
Result<http::Response, Failure> grant_link(api::Context& cx, const Id& id) {
  // Tested before the seat, so even the owner is refused when calling through the serve listener.
  if (via_serve_listener(cx))
    return std::unexpected(err(403, "a link is read on the machine that made it, not over the network"));
  if (!person_only(cx)) return std::unexpected(err(403, "only the owner can read a link again"));
  const RemoteFile f = load_settings();
  auto it = std::find_if(f.grants.begin(), f.grants.end(), [&](const Grant& g) { return g.id == id.value; });
  // A revoked grant gets the same answer as one that was never there.
  if (it == f.grants.end() || !it->live()) return std::unexpected(err(404, "no such grant"));
  // Logs the reason with the grant's id, then answers 409 with the same sentence. The log call
  // must come first, because the return moves the sentence away.
  auto refuse = [&](std::string sentence) -> Result<http::Response, Failure> {
    remote_log(logs::Level::Warn, "the link of grant " + id.value + " could not be shown: " + sentence);
    return std::unexpected(err(409, std::move(sentence)));
  };
  if (!it->token_sealed) return refuse("this link was made before links could be shown again: revoke it and make a new one");
  auto token = open_sealed(*it->token_sealed);
  if (!token)
    return refuse("this link cannot be shown (the key that seals it is not available): revoke it and make a new one");
  const std::vector<std::string> reachable = reachable_urls(f.serve, address_port(f.serve));
  std::vector<std::string> urls = reachable;
  // Every address the grant was made for must still be reachable. A grant made for A and B on a
  // host that now has only A is refused, not shown with A alone. A grant with no list gets the
  // current addresses.
  if (it->reach) {
    for (const auto& r : *it->reach)
      if (std::find(reachable.begin(), reachable.end(), r) == reachable.end())
        return refuse(
            "the addresses this link was made for are no longer this host's: revoke it and make a new one for the "
            "current ones");
    urls = *it->reach;
  }
  // Has to stay ahead of the Offer below, which moves the token out.
  known_values::note_known_value(*token);
  remote_log(logs::Level::Info, "the link of grant " + id.value + " was read by the owner seat");
  json::Object o;
  o.push_back("offer", offer_links(Offer{1, f.host_id, f.host_name, std::move(urls), std::move(*token)}));
  o.push_back("name", f.host_name);
  return no_store(json::Value(std::move(o)));
}

Reply list_hosts(api::Context& cx) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  json::Array out;
  for (const auto& h : load_settings().hosts) out.push_back(host_view(h));
  return json::Value(json::Object{{"hosts", json::Value(std::move(out))}});
}

Reply put_host(api::Context& cx, const Id& id, const HostPatch& patch) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  std::optional<std::string> url;
  if (patch.url) {
    std::string u(text::trim(*patch.url));
    if (!u.starts_with("http://") && !u.starts_with("https://"))
      return std::unexpected(bad("'" + u + "' is not an http(s) URL"));
    url = std::move(u);
  }
  auto h = update_host(id.value, patch.name, url);
  // By now the URL has passed its check, so a failure here is answered as an unknown host.
  if (!h) return std::unexpected(err(404, h.error().message));
  return json::Value(json::Object{{"host", host_view(*h)}});
}

Reply add_known_host(api::Context& cx, const HostBody& body) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  auto h = pair_host(body);
  if (!h) return std::unexpected(bad(h.error().message));
  // A host paired through the account has no token, so there is nothing to note.
  if (h->auth.token) known_values::note_known_value(*h->auth.token);
  return json::Value(json::Object{{"host", host_view(*h)}});
}

Reply forget_host(api::Context& cx, const Id& id) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  if (auto done = remove_host(id.value); !done) return std::unexpected(err(404, done.error().message));
  return json::Value(json::Object{{"ok", json::Value(true)}});
}

// Hands out the stored token of a known host, in the clear. It takes both the person's seat and a
// listener other than the serve one.
Result<http::Response, Failure> host_token(api::Context& cx, const Id& id) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  if (via_serve_listener(cx))
    return std::unexpected(err(403, "a host's token is handed to this machine's own window, not over the network"));
  for (const auto& h : load_settings().hosts) {
    if (h.id != id.value) continue;
    // A known host without a token is not an error: the null token and "account" tell the caller
    // which way to sign in, while an unknown id gets the 404 below.
    if (!h.auth.token) {
      json::Object o;
      o.push_back("token", nullptr);
      o.push_back("auth", "account");
      return no_store(json::Value(std::move(o)));
    }
    known_values::note_known_value(*h.auth.token);
    return no_store(json::Value(json::Object{{"token", json::Value(*h.auth.token)}}));
  }
  return std::unexpected(err(404, "no such host: " + id.value));
}

// Asks for no particular seat, so it gives only what a client needs to recognise this host and
// choose a way to sign in.
json::Value hello(api::Context&) {
  // held keeps the shared settings alive for as long as f refers into them.
  const auto held = shared_settings();
  const RemoteFile& f = *held;
  json::Object o;
  o.push_back("hostId", f.host_id);
  o.push_back("name", f.host_name);
  o.push_back("version", daemon::kVersion);
  o.push_back("protocol", 1);
  o.push_back("auth", json::Array{json::Value("grant"), json::Value("account")});
  return json::Value(std::move(o));
}

// Tells the caller which kind of seat the request was given, with the ids that belong to that
// kind.
json::Value whoami(api::Context& cx) {
  const auto held = shared_settings();
  const RemoteFile& f = *held;
  json::Object o;
  o.push_back("hostId", f.host_id);
  const auto& seat = cx.call().seat;
  // A call with no seat is described as the owner here, while person_only refuses it.
  const gate::Seat s = seat ? *seat : gate::Seat{gate::Owner{}};
  std::visit(
      [&](const auto& x) {
        using S = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<S, gate::Remote>) {
          o.push_back("seat", "grant");
          o.push_back("grantId", x.grant_id);
        } else if constexpr (std::is_same_v<S, gate::SignedIn>) {
          o.push_back("seat", "account");
          o.push_back("sub", x.subject);
        } else if constexpr (std::is_same_v<S, gate::Agent>) {
          o.push_back("seat", "agent");
          o.push_back("grantId", x.grant_id);
          o.push_back("agent", x.agent);
        } else {
          // Seat kinds not named above end here, so a new kind added to gate::Seat would be
          // reported as owner until it gets its own branch.
          o.push_back("seat", "owner");
          if (f.owner_sub) o.push_back("sub", *f.owner_sub);
        }
      },
      s);
  return json::Value(std::move(o));
}

// Guards both the lister and the directory slot. It is allocated once and never freed, so a thread
// still running while the process exits can lock it.
std::mutex& lister_lock() {
  static auto* m = new std::mutex();
  return *m;
}
// Holds an empty function until set_terminal_lister is called; list_ptys then answers with an
// empty list.
TerminalLister& lister_slot() {
  static auto* l = new TerminalLister();
  return *l;
}

json::Value list_ptys(api::Context&) {
  TerminalLister lister;
  {
    // The lister is copied under the lock and called after it is released, so a slow lister holds
    // up nobody and one that calls a setter cannot deadlock.
    std::lock_guard lk(lister_lock());
    lister = lister_slot();
  }
  return json::Value(json::Object{{"ptys", json::Value(lister ? lister() : json::Array{})}});
}

// Read and written under lister_lock, like the lister slot.
AccountDirectory& directory_slot() {
  static auto* d = new AccountDirectory();
  return *d;
}

// The directory's reason for a 502, or the hosts it lists.
Result<json::Value> directory_hosts(const std::string& base, const std::string& token) {
  // The account's token goes to the identity service over https only
  // (plain http to this machine, for a service run beside it).
  if (!directory_address_ok(base))
    return std::unexpected(std::string("the identity service's address " + base +
                                       " is not https (plain http only on this machine)"));
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), 4 << 20,
                                         daemon::TlsSettings{});
  if (!client) return std::unexpected(std::string("could not build http client: libcurl is not available"));
  auto got = client->send(daemon::HttpExchange{"GET", base + "/hosts", {{"Authorization", "Bearer " + token}},
                                               std::nullopt, {}});
  if (!got) return std::unexpected("host directory unreachable: " + got.error().text);
  // Parsed before the status is looked at, because a refusal may carry its reason in the body. A
  // body that does not parse counts as an error of its own only when the status is 2xx.
  auto body = json::parse(got->body);
  if (got->status < 200 || got->status > 299) {
    // A 403 with {"error":"expired"} becomes "host directory answered 403: expired"; without a
    // string there, the status stands alone.
    const json::Value* e = body ? body->find("error") : nullptr;
    if (e && e->is_string())
      return std::unexpected("host directory answered " + std::to_string(got->status) + ": " + e->as_string());
    return std::unexpected("host directory answered " + std::to_string(got->status));
  }
  if (!body) return std::unexpected("host directory returned an unreadable list: " + body.error().text());
  const json::Value* hosts = body->find("hosts");
  if (!hosts || !hosts->is_array())
    return std::unexpected(std::string("host directory returned an unreadable list: no list of hosts"));
  json::Array out;
  for (const auto& h : hosts->as_array()) {
    // One malformed entry fails the whole list, so the caller does not take a partial list for a
    // full one.
    if (!h.is_object()) return std::unexpected(std::string("host directory returned an unreadable list: a host is not an object"));
    json::Object o;
    // Only these keys are passed on. A missing one becomes null and others are dropped, so each
    // host in the reply has the same shape whatever the directory sends.
    for (const char* k : {"id", "name", "urls", "zevireru", "createdAt", "lastSeenAt"}) {
      const json::Value* v = h.find(k);
      o.push_back(k, v ? *v : json::Value(nullptr));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Being signed out is a normal answer with signedIn false and no hosts; a directory that fails is
// a 502. A window can therefore tell "sign in" from "try again".
Reply account_hosts(api::Context& cx) {
  if (auto ok = person_only(cx); !ok) return std::unexpected(ok.error());
  AccountDirectory d;
  {
    std::lock_guard lk(lister_lock());
    d = directory_slot();
  }
  auto signed_out = [] {
    json::Object o;
    o.push_back("signedIn", false);
    o.push_back("hosts", json::Array{});
    return json::Value(std::move(o));
  };
  if (!d.token || !d.base_url) return signed_out();
  auto token = d.token();
  // Two layers are tested: the lookup itself may fail, or succeed with no token. Both count as
  // signed out.
  if (!token || !*token) return signed_out();
  std::string base = d.base_url();
  while (base.ends_with('/')) base.pop_back();
  auto hosts = directory_hosts(base, **token);
  if (!hosts) return std::unexpected(err(502, "host directory: " + hosts.error().message));
  json::Object o;
  o.push_back("signedIn", true);
  o.push_back("hosts", std::move(*hosts));
  // Lets the reader pick out this machine among the listed hosts.
  o.push_back("self", shared_settings()->host_id);
  return json::Value(std::move(o));
}

// Signs a path for the caller's own seat, with an end time the caller chooses within the next
// hour.
Reply get_sign(api::Context& cx, const SignQuery& q) {
  if (q.path.empty() || !q.path.starts_with('/') || q.path.find_first_of("?#") != std::string::npos)
    return std::unexpected(bad("path must be a URL path with no query"));
  const std::uint64_t now = now_secs();
  // Both ends are included: with now at 1000, an exp from 1000 to 4600 is accepted. This also
  // keeps the value small enough for the signed cast below.
  if (q.exp < now || q.exp > now + 3600) return std::unexpected(bad("exp must be in the next hour"));
  const auto& seat = cx.call().seat;
  auto sig = sign_path(seat ? *seat : gate::Seat{gate::Owner{}}, q.path, static_cast<std::int64_t>(q.exp));
  if (!sig) return std::unexpected(err(503, "no signing key for this seat"));
  json::Object o;
  o.push_back("sig", *sig);
  o.push_back("exp", q.exp);
  return json::Value(std::move(o));
}

}  // namespace

// Replaces the directory for later requests; one that has already copied the old value finishes
// with that.
void set_account_directory(AccountDirectory d) {
  std::lock_guard lk(lister_lock());
  directory_slot() = std::move(d);
}

// Tells the account's directory where this host can be reached. Nothing is reported back to the
// caller: being signed out ends it quietly, and a failed request leaves a line on stderr.
void announce_to_directory(const ServeSettings& serve, std::uint16_t port) {
  const std::vector<std::string> urls = reachable_urls(serve, port);
  if (urls.empty()) {
    std::fprintf(stderr, "[remote] directory: no reachable URL to advertise, skipping\n");
    std::fflush(stderr);
    return;
  }
  // The job takes its own copy of the addresses, since it may run after the caller's serve
  // settings are gone.
  paths::post_blocking([urls] {
    AccountDirectory d;
    {
      std::lock_guard lk(lister_lock());
      d = directory_slot();
    }
    // The slot and the token are read when the job runs, so a sign-in or sign-out since the call
    // is taken into account.
    if (!d.token || !d.base_url) return;
    auto token = d.token();
    if (!token || !*token) return;
    std::string base = d.base_url();
    while (base.ends_with('/')) base.pop_back();
    // The same address rule as in directory_hosts, tested before the token is put into a request.
    if (!directory_address_ok(base)) return;
    const auto f = shared_settings();
    json::Object entry;
    entry.push_back("id", f->host_id);
    entry.push_back("name", f->host_name);
    json::Array list;
    for (const auto& u : urls) list.push_back(json::Value(u));
    entry.push_back("urls", std::move(list));
    entry.push_back("zevireru", "linux");
    auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), 1 << 20,
                                           daemon::TlsSettings{});
    if (!client) return;
    auto got = client->send(daemon::HttpExchange{
        "POST", base + "/hosts", {{"Authorization", "Bearer " + **token}, {"Content-Type", "application/json"}},
        json::write(json::Value(std::move(entry))), {}});
    if (!got || got->status < 200 || got->status > 299) {
      // The temporary string behind c_str() lives until the end of this whole call, so the pointer
      // is valid while fprintf reads it.
      std::fprintf(stderr, "[remote] directory: could not announce this host (%s)\n",
                   got ? ("HTTP " + std::to_string(got->status)).c_str() : got.error().text.c_str());
      std::fflush(stderr);
    }
  });
}

void set_terminal_lister(TerminalLister lister) {
  std::lock_guard lk(lister_lock());
  lister_slot() = std::move(lister);
}

// The public shape of a grant. The sealed token is shown only as the yes or no of canShowLink.
json::Value grant_view(const Grant& g) {
  json::Object o;
  o.push_back("id", g.id);
  o.push_back("name", g.name);
  o.push_back("scope", g.scope);
  o.push_back("createdAt", g.created_at);
  o.push_back("lastSeenAt", g.last_seen_at);
  o.push_back("revokedAt", g.revoked_at ? json::Value(*g.revoked_at) : json::Value(nullptr));
  // True means there is something to unseal, not that the link will be shown: grant_link can still
  // refuse over a missing key or changed addresses.
  o.push_back("canShowLink", g.live() && g.token_sealed.has_value());
  return json::Value(std::move(o));
}

// The token stays out of this view; auth says only whether there is one.
json::Value host_view(const KnownHost& h) {
  json::Object o;
  o.push_back("id", h.id);
  o.push_back("name", h.name);
  o.push_back("url", h.url);
  o.push_back("auth", h.auth.token ? "grant" : "account");
  o.push_back("addedAt", h.added_at);
  o.push_back("lastSeenAt", h.last_seen_at);
  return json::Value(std::move(o));
}

// Puts the stored settings beside the real state of the listener. The two can differ: enabled may
// be true while listening is null.
json::Value serve_state_json(const RemoteFile& f) {
  json::Object o;
  o.push_back("hostId", f.host_id);
  o.push_back("hostName", f.host_name);
  o.push_back("serve", serve_json(f.serve));
  if (auto bound = remote_slot::listening_addr()) {
    json::Object l;
    l.push_back("bound", *bound);
    json::Array urls;
    for (const auto& u : reachable_urls(f.serve, address_port(f.serve))) urls.push_back(json::Value(u));
    l.push_back("urls", std::move(urls));
    o.push_back("listening", std::move(l));
  } else {
    o.push_back("listening", nullptr);
  }
  // Only whether an owner is set is told, not the account's id; whoami gives that to an owner
  // seat.
  o.push_back("ownerSub", f.owner_sub.has_value());
  return json::Value(std::move(o));
}

// The :id part of a path reaches the handler as its Id argument, so the name here must match the
// one in api::Param.
void router(api::Routes& routes) {
  routes.get("/api/remote/serve", &get_serve);
  routes.put("/api/remote/serve", &put_serve);
  routes.get("/api/remote/grants", &list_grants);
  routes.post("/api/remote/grants", &mint_grant);
  routes.del("/api/remote/grants/:id", &revoke);
  routes.get("/api/remote/grants/:id/link", &grant_link);
  routes.get("/api/remote/hosts", &list_hosts);
  routes.post("/api/remote/hosts", &add_known_host);
  routes.put("/api/remote/hosts/:id", &put_host);
  routes.del("/api/remote/hosts/:id", &forget_host);
  routes.get("/api/remote/hosts/:id/token", &host_token);
  routes.get("/api/remote/hello", &hello);
  routes.get("/api/remote/whoami", &whoami);
  routes.get("/api/remote/sign", &get_sign);
  routes.get("/api/remote/ptys", &list_ptys);
  routes.get("/api/remote/account-hosts", &account_hosts);
}

}  // namespace rez::remote
