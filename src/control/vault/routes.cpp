#include "control/vault/routes.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "secrets/dadiravov/dadiravov.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/records.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::vault {

struct VaultListQuery {
  std::optional<std::string> projectId;
  std::optional<std::string> scope;
  static constexpr bool kQuery = true;
  static const json::Record<VaultListQuery>& json_record() {
    static const auto r = json::record<VaultListQuery>("VaultListQuery", json::field("projectId", &VaultListQuery::projectId),
                                                       json::field("scope", &VaultListQuery::scope));
    return r;
  }
};

namespace {

struct SetBody {
  std::string name;
  std::string service;
  std::optional<Scope> scope;  // none or null: global
  std::vector<std::string> tags;
  std::string value;
  static const json::Record<SetBody>& json_record() {
    static const auto r = json::record<SetBody>(
        "SetBody", json::field("name", &SetBody::name), json::field("service", &SetBody::service),
        json::field<json::OptionalCodec<Scope, ScopeCodec>>("scope", &SetBody::scope), json::field("tags", &SetBody::tags).defaulted(),
        json::field("value", &SetBody::value));
    return r;
  }
};

struct ShareBody {
  bool shared = false;
  static const json::Record<ShareBody>& json_record() {
    static const auto r = json::record<ShareBody>("ShareBody", json::field("shared", &ShareBody::shared));
    return r;
  }
};

struct ResolveBody {
  std::string keep;  // "local" or "remote"
  static const json::Record<ResolveBody>& json_record() {
    static const auto r = json::record<ResolveBody>("ResolveBody", json::field("keep", &ResolveBody::keep));
    return r;
  }
};

struct DadiravovImportBody {
  std::optional<std::vector<std::string>> profiles;  // none: every profile
  std::optional<bool> share;                         // none: true
  static const json::Record<DadiravovImportBody>& json_record() {
    static const auto r = json::record<DadiravovImportBody>("DadiravovImportBody",
                                                            json::field("profiles", &DadiravovImportBody::profiles),
                                                            json::field("share", &DadiravovImportBody::share));
    return r;
  }
};

// Whether the request is an agent's, from the credential the gate verified:
// a grant's, or the terminal credential's (these routes keep secrets, so a
// tool at a terminal is held to what an agent may see). A client header can
// only make a caller less, never the person.
bool under_agent(const api::Context& cx) {
  const auto& seat = cx.call().seat;
  if (seat && std::holds_alternative<gate::Agent>(*seat)) return true;
  if (seat)
    if (const auto* owner = std::get_if<gate::Owner>(&*seat); owner && owner->terminal) return true;
  const auto client = cx.request().headers.get("x-rez-client");
  return client && actor::client_kind(*client) == "mcp";
}

// The agent guard: under an agent's grant, the secrets of SSH connections
// and connected accounts are refused (403 "ssh_secret"); anything else, and
// any request not made under a grant, passes.
std::optional<http::Response> grant_guard(const api::Context& cx, std::string_view service) {
  if (!withheld_from_agents(service) || !under_agent(cx)) return std::nullopt;
  return api::render(api::error_with(403, std::string(kWithheldSentence),
                                     json::Value(json::Object{{"code", json::Value("ssh_secret")}})));
}

http::Response vault_failure(const std::string& sentence) {
  auto answer = error_response(sentence);
  return api::refusal(static_cast<std::uint16_t>(answer.status), std::move(answer.body));
}

http::Response ok_json(json::Value v) { return http::Response::json_text(200, json::write(v)); }

// `projectId`: exactly that project's entries; else `scope` "global": the
// global ones; else every entry.
http::Response list_handler(api::Context& cx, const VaultListQuery& q) {
  std::optional<ScopeFilter> filter;
  if (q.projectId) filter = ScopeFilter{*q.projectId};
  else if (q.scope == "global") filter = ScopeFilter{};
  auto listed = list_entries(filter);
  if (!listed) return vault_failure(listed.error().message);
  const bool agent = under_agent(cx);
  json::Array out;
  for (const auto& e : *listed) {
    if (agent && withheld_from_agents(e.service)) continue;  // what grant_guard refuses
    out.push_back(entry_meta(e));
  }
  return ok_json(json::Value(json::Object{{"entries", json::Value(std::move(out))}}));
}

http::Response create_handler(api::Context& cx, const SetBody& body) {
  if (text::trim(body.name).empty() || text::trim(body.service).empty())
    return api::error_reply(400, "name and service are required");
  const std::optional<std::string> project = body.scope ? project_of(*body.scope) : std::nullopt;
  if (auto refused = grant_guard(cx, body.service)) return *refused;
  auto stored = store_entry(body.service, body.name, body.value, project, body.tags);
  if (!stored) return vault_failure(stored.error().message);
  return ok_json(entry_meta(*stored));
}

http::Response get_handler(api::Context& cx, const api::Param<"id">& id) {
  auto e = get_entry(id.value);
  if (!e) {
    const std::string& why = e.error().message;
    return vault_failure(why.starts_with("no such vault entry") ? std::string("no such vault entry") : why);
  }
  if (auto refused = grant_guard(cx, e->service)) return *refused;
  return ok_json(entry_meta(*e));
}

http::Response delete_handler(api::Context& cx, const api::Param<"id">& id) {
  auto e = get_entry(id.value);
  if (!e) {
    if (e.error().message.starts_with("no such vault entry")) return ok_json(json::Value(json::Object{{"ok", json::Value(true)}}));
    return vault_failure(e.error().message);
  }
  if (auto refused = grant_guard(cx, e->service)) return *refused;
  if (auto failed = remove_entry(*e)) return vault_failure(*failed);
  return ok_json(json::Value(json::Object{{"ok", json::Value(true)}}));
}

http::Response reveal_handler(api::Context& cx, const api::Param<"id">& id) {
  auto e = get_entry(id.value);
  if (!e) return vault_failure(e.error().message);
  if (auto refused = grant_guard(cx, e->service)) return *refused;
  // reveal_value remembers the value for redaction before it is answered.
  auto value = reveal_value(*e);
  if (!value) return vault_failure(value.error().message);
  return ok_json(json::Value(json::Object{{"value", json::Value(std::move(*value))}}));
}

http::Response share_handler(api::Context&, const api::Param<"id">& id, const ShareBody& body) {
  auto e = share_entry(id.value, body.shared);
  if (!e) return vault_failure(e.error().message);
  return ok_json(entry_meta(*e));
}

http::Response resolve_handler(api::Context&, const api::Param<"id">& id, const ResolveBody& body) {
  if (body.keep != "local" && body.keep != "remote")
    return http::Response::text(422, "keep: unknown variant `" + body.keep + "`, expected `local` or `remote`");
  auto e = resolve_conflict(id.value, body.keep == "remote");
  if (!e) return vault_failure(e.error().message);
  return ok_json(entry_meta(*e));
}

http::Response share_all_handler(api::Context&) {
  auto n = share_all();
  if (!n) return vault_failure(n.error().message);
  return ok_json(json::Value(json::Object{{"shared", json::Value(static_cast<std::uint64_t>(*n))}}));
}

// The store is always the default one: no request names a path. Entries are
// shared only towards a sync target, and this build keeps none yet.
http::Response preview_dadiravov_handler(api::Context&) {
  auto shown = dadiravov::preview(std::nullopt);
  if (!shown) return vault_failure(shown.error().message);
  return ok_json(std::move(*shown));
}

http::Response import_dadiravov_handler(api::Context&, const DadiravovImportBody& body) {
  auto done = dadiravov::import(std::nullopt, body.profiles, body.share.value_or(true), false);
  if (!done) return vault_failure(done.error().message);
  return ok_json(std::move(*done));
}

// The body is optional and never refused: anything but {"overwrite": true}
// copies without overwriting.
http::Response copy_back_handler(api::Context& cx) {
  bool overwrite = false;
  if (auto body = json::parse(cx.request().body); body && body->is_object())
    if (const json::Value* o = body->find("overwrite"); o && o->is_bool()) overwrite = o->as_bool();
  auto copied = copy_back(overwrite);
  if (!copied) return vault_failure(copied.error().message);
  return ok_json(std::move(*copied));
}

// The one-time copy into a usable OpenBao starts with the first look at it.
json::Value backend_status_handler(api::Context&) {
  start_openbao();
  return switched_back_status();
}

json::Value recheck_handler(api::Context&) {
  (void)reopen_backend();
  start_openbao();
  return switched_back_status();
}

json::Value dismiss_switched_back_handler(api::Context&) {
  dismiss_switched_back();
  return switched_back_status();
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/vault", &list_handler);
  routes.post("/api/vault", &create_handler);
  routes.get("/api/vault/:id", &get_handler);
  routes.del("/api/vault/:id", &delete_handler);
  routes.post("/api/vault/:id/reveal", &reveal_handler);
  routes.post("/api/vault/share-all", &share_all_handler);
  routes.get("/api/vault/import/dadiravov", &preview_dadiravov_handler);
  routes.post("/api/vault/import/dadiravov", &import_dadiravov_handler);
  routes.post("/api/vault/:id/share", &share_handler);
  routes.post("/api/vault/:id/resolve", &resolve_handler);
  routes.get("/api/vault/backend", &backend_status_handler);
  routes.post("/api/vault/backend/recheck", &recheck_handler);
  routes.post("/api/vault/backend/copy-back", &copy_back_handler);
  routes.del("/api/vault/backend/switched-back", &dismiss_switched_back_handler);
}

}  // namespace rez::vault

REZ_QUERY_RECORD(rez::vault::VaultListQuery);
