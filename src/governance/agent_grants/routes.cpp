/*
 * Answers the HTTP routes under /api/agent-grants: router() ties each path to a handler in
 * rez::api, and the handler passes the decoded input to the grant store, the standing-order
 * resolver or the approval maker. What comes back is rendered through grant_view or one of the
 * answer structs. Most failures leave as {"error": sentence}; an unreadable standing-order body
 * takes the body reader's own failure instead. The handlers keep no state between calls, so what
 * one call changes reaches the next through the store. Input is checked before the call that
 * changes something, so a refused request leaves nothing half made.
 */
#include "governance/agent_grants/routes.hpp"

#include "governance/agent_grants/policy.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/grant_approval/grant_approval.hpp"
#include "base/clock/clock.hpp"
#include "service/logs/logs.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/router/router.hpp"

namespace rez::agent_grants {

// agent and toolsets are required. The other three fields are defaulted, so a body may leave them
// out and mint_route passes the empty value on.
struct MintBody {
  std::string agent;
  std::vector<std::string> toolsets;
  std::vector<std::string> projects;
  std::optional<std::int64_t> ttl_secs;
  std::optional<standing_order::OrderSpec> standing_order;
  static const json::Record<MintBody>& json_record();
};

const json::Record<MintBody>& MintBody::json_record() {
  using B = MintBody;
  // Built once, on the first call, and static because callers get a reference to it. standingOrder
  // names its codec because it takes two shapes, a single word or an object of three lists.
  static const auto r = json::record<B>(
      "MintBody", json::field("agent", &B::agent), json::field("toolsets", &B::toolsets),
      json::field("projects", &B::projects).defaulted(), json::field("ttlSecs", &B::ttl_secs).defaulted(),
      json::field<json::OptionalCodec<standing_order::OrderSpec, standing_order::SpecCodec>>("standingOrder",
                                                                                            &B::standing_order)
          .defaulted());
  return r;
}

// The one request an approval is to open. What is given here must agree with what the agent later
// sends, in method, target with query, and body digest.
struct ApprovalBody {
  std::string method;
  std::string path;  // the request target: the path with its query
  // Left out, it stands for a request with an empty body; approvals_route fills in that digest.
  std::optional<std::string> body_sha256;
  std::optional<std::int64_t> ttl_secs;
  std::optional<std::string> action;  // the kind the caller expects the request to be
  static const json::Record<ApprovalBody>& json_record();
};

const json::Record<ApprovalBody>& ApprovalBody::json_record() {
  using B = ApprovalBody;
  static const auto r = json::record<B>("ApprovalBody", json::field("method", &B::method), json::field("path", &B::path),
                                        json::field("bodySha256", &B::body_sha256).defaulted(),
                                        json::field("ttlSecs", &B::ttl_secs).defaulted(),
                                        json::field("action", &B::action).defaulted());
  return r;
}

struct ApprovalAnswer {
  std::string token;
  // Unix time in seconds.
  std::int64_t expires_at = 0;
  // The name of the request header the agent must send the token in, so a caller need not know it
  // beforehand.
  std::string header;
  static const json::Record<ApprovalAnswer>& json_record();
};

const json::Record<ApprovalAnswer>& ApprovalAnswer::json_record() {
  using A = ApprovalAnswer;
  static const auto r = json::record<A>("ApprovalAnswer", json::field("token", &A::token),
                                        json::field("expiresAt", &A::expires_at), json::field("header", &A::header));
  return r;
}

// The grant is held as JSON already rendered by grant_view, so the record writes it as it is.
struct GrantAnswer {
  json::Value grant;
  static const json::Record<GrantAnswer>& json_record();
};

const json::Record<GrantAnswer>& GrantAnswer::json_record() {
  static const auto r = json::record<GrantAnswer>("GrantAnswer", json::field("grant", &GrantAnswer::grant));
  return r;
}

struct RenewAnswer {
  json::Value grant;
  // False is still a success: the grant was not yet due, and the answer carries it as it stands.
  bool renewed = false;
  static const json::Record<RenewAnswer>& json_record();
};

const json::Record<RenewAnswer>& RenewAnswer::json_record() {
  using A = RenewAnswer;
  static const auto r =
      json::record<A>("RenewAnswer", json::field("grant", &A::grant), json::field("renewed", &A::renewed));
  return r;
}

using Answer = Result<json::Value, api::Failure>;

// The grant routes refuse with {"error": sentence}.
api::Failure error(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

// 404, 409 or 400 for a change the store did not make.
api::Failure change_error(const ChangeRefusal& r, std::string_view id, std::uint16_t failed_status) {
  using K = ChangeRefusal::Kind;
  // A string_view cannot be joined to a string with +, so the id is copied first.
  const std::string grant(id);
  switch (r.kind) {
    case K::NotFound: return error(404, "no such agent grant: " + grant);
    case K::NotSeatGrant:
      return error(409, "agent grant " + grant +
                            " is not a seat grant: only a worker's grant is renewed, an agent's own is the owner's to "
                            "mint again");
    case K::Ended: return error(409, "agent grant " + grant + " is revoked or expired");
    // Leaves the switch for the shared return, where the caller's status goes with the store's own
    // text: 400 for a standing order, 500 for a renewal.
    case K::Failed: break;
  }
  return error(failed_status, r.text);
}

// Upper case, and compared exactly, so approvals_route raises the method to upper case before it
// looks here.
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};

// Longer than "/api", under /api/, and no blank or control character.
bool request_target_ok(std::string_view path) {
  if (path.size() <= 4 || !path.starts_with("/api/")) return false;
  // Read as unsigned so that bytes from 128 up pass; as negative signed values they would count as
  // below 32. "/api/x y" fails here on its blank.
  for (unsigned char c : path)
    if (c <= 32 || c == 127) return false;
  return true;
}

constexpr std::string_view kNoOrder =
    "no standing order: this grant reads, and nothing that changes anything happens without a yes (standingOrder: "
    "default, open or the lists {alone, ask, never})";

}  // namespace rez::agent_grants

namespace rez::api {

// Revoked grants stay in the list, with revokedAt set.
json::Value list_route(Context&) {
  json::Array grants;
  for (const auto& g : agent_grants::list_all()) grants.push_back(agent_grants::grant_view(g));
  return json::Value(json::Object{{"grants", json::Value(std::move(grants))}});
}

agent_grants::Answer mint_route(Context&, agent_grants::MintBody body) {
  // Resolved before minting, so a bad standing order is refused while no grant has been stored
  // yet.
  auto order = standing_order::resolve(body.standing_order);
  if (!order) return std::unexpected(agent_grants::error(400, order.error().message));
  auto m = agent_grants::mint_plain(body.agent, body.toolsets, body.projects, body.ttl_secs, *order);
  if (!m) return std::unexpected(agent_grants::error(400, m.error().message));
  json::Array warnings;
  // Taken from the minted grant, not the body, because minting tidies the lists: " knowledge " and
  // "knowledge" end as one entry. Warnings never stop the mint, which is already done here.
  for (auto& w : agent_grants::mint_warnings(m->grant.toolsets, m->grant.projects)) warnings.push_back(std::move(w));
  if (order->empty()) warnings.push_back(agent_grants::kNoOrder);
  json::Object o;
  o.push_back("grant", agent_grants::grant_view(m->grant));
  // The plain token is handed out here and is not part of the grant view, so a caller who loses it
  // cannot read it back from the list.
  o.push_back("token", m->token);
  o.push_back("warnings", json::Value(std::move(warnings)));
  return json::Value(std::move(o));
}

agent_grants::Answer self_route(Context& cx) {
  const auto& seat = cx.call().seat;
  // The seat is optional and may hold something other than an agent. Both cases give null here, so
  // the owner's own call is answered 404.
  const auto* agent = seat ? std::get_if<gate::Agent>(&*seat) : nullptr;
  if (!agent) return std::unexpected(agent_grants::error(404, "this request does not carry an agent grant"));
  auto g = agent_grants::find_grant(agent->grant_id);
  if (!g) return std::unexpected(agent_grants::error(404, "no such agent grant"));
  return agent_grants::grant_view(*g);
}

agent_grants::Answer revoke_route(Context& cx, const Param<"id">& path_id) {
  const std::string id = path_id.value;
  if (auto done = agent_grants::revoke(id); !done) return std::unexpected(agent_grants::error(404, done.error().message));
  return json::Value(json::Object{{"ok", true}});
}

Result<agent_grants::GrantAnswer, Failure> standing_order_route(Context& cx, const Param<"id">& path_id) {
  using agent_grants::error;
  const std::string& id = path_id.value;
  // Checked before the body is read, so an unknown id gives 404 whatever was sent. A revoked grant
  // is still found and passes; set_standing_order refuses it later with 409.
  if (!agent_grants::find_grant(id)) return std::unexpected(error(404, "no such agent grant: " + id));
  const auto& req = cx.request();
  // Read as a bare JSON value because a word and an object are both accepted, and so that a wrong
  // shape gets the sentences below.
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(Failure(from_body(std::move(body.error()))));
  standing_order::StandingOrder order;
  if (const std::string* word = body->get_string()) {
    auto resolved = standing_order::resolve(standing_order::OrderSpec(*word));
    if (!resolved) return std::unexpected(error(400, resolved.error().message));
    order = std::move(*resolved);
  } else if (const json::Object* o = body->get_object()) {
    // Copies one named list into out. It gives false when the name is missing, the value is no
    // array or an entry is no string; entries copied before that do not matter, since the whole
    // order is then dropped.
    auto list = [&](std::string_view name, std::vector<std::string>& out) {
      const json::Value* v = o->find(name);
      const json::Array* a = v ? v->get_array() : nullptr;
      if (!a) return false;
      for (const auto& e : *a) {
        if (!e.is_string()) return false;
        out.push_back(e.as_string());
      }
      return true;
    };
    if (!list("alone", order.alone) || !list("ask", order.ask) || !list("never", order.never))
      return std::unexpected(
          error(400, "alone, ask and never are all required, each a list of strings (use [] for none)"));
  } else {
    return std::unexpected(error(400, "send the lists {alone, ask, never}, or one of default, open, none"));
  }
  // Replaces the whole order. The store can still refuse lists of the right shape, such as 501
  // entries in alone, and that comes back as 400.
  auto set = agent_grants::set_standing_order(id, order);
  if (!set) return std::unexpected(agent_grants::change_error(set.error(), id, 400));
  return agent_grants::GrantAnswer{agent_grants::grant_view(*set)};
}

Result<agent_grants::ApprovalAnswer, Failure> approvals_route(Context&, const Param<"id">& path_id,
                                                               agent_grants::ApprovalBody body) {
  using agent_grants::error;
  const std::string& id = path_id.value;
  auto g = agent_grants::find_grant(id);
  // An ended grant is answered like an unknown one, with 404, where the standing-order route says
  // 409.
  if (!g || !agent_grants::is_live(*g, clock::now_unix_secs()))
    return std::unexpected(error(404, "no live agent grant: " + id));
  std::string method = body.method;
  // "post" becomes "POST", so the approval is made for the method in its usual spelling.
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (std::find(std::begin(agent_grants::kMethods), std::end(agent_grants::kMethods), method) ==
      std::end(agent_grants::kMethods))
    return std::unexpected(error(400, "method must be GET, POST, PUT, PATCH or DELETE"));
  if (!agent_grants::request_target_ok(body.path))
    return std::unexpected(error(400, "path must be the request target, starting with /api/"));
  if (body.action) {
    // The route table is asked without the query: "/api/projects/p1/c/tasks?x=1" is looked up as
    // "/api/projects/p1/c/tasks". With no '?', find gives npos and substr keeps the whole path.
    const std::string_view route = std::string_view(body.path).substr(0, body.path.find('?'));
    const auto rows = route_actions::lookup(method, route);
    const auto kinds = rows.empty() ? std::vector<std::string>{"unmapped"} : route_actions::all_kinds(rows);
    // The empty test comes first because "unmapped" is there just for the sentence: a caller
    // naming that word as the action is refused too.
    if (rows.empty() || std::find(kinds.begin(), kinds.end(), *body.action) == kinds.end()) {
      std::string list;
      for (const auto& k : kinds) list += (list.empty() ? "" : ", ") + k;
      return std::unexpected(error(409, method + " " + std::string(route) + " is not '" + *body.action + "' (it is " +
                                            list + "); no approval is made for it"));
    }
  }
  const std::string digest = body.body_sha256 ? *body.body_sha256 : agent_grants::sha256_hex("");
  // The path goes in with its query, so the approval does not fit the same route with another
  // query. The digest's form and the ttl range are checked in this call and refused as 400.
  auto made = grant_approval::mint(g->id, method, body.path, digest, body.ttl_secs);
  if (!made) return std::unexpected(error(400, made.error().message));
  // The entry names the agent, grant and request but not the token, which would otherwise be
  // usable by a reader of the log.
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "agent-grants",
                    "approval made for agent '" + g->agent + "' (grant " + g->id + "): " + method + " " + body.path);
  return agent_grants::ApprovalAnswer{std::move(made->token), made->expires_at, std::string(grant_approval::kHeader)};
}

Result<agent_grants::RenewAnswer, Failure> renew_route(Context&, const Param<"id">& path_id) {
  const std::string& id = path_id.value;
  auto renewed = agent_grants::renew_seat_grant(id, agent_grants::seat_grant_ttl_secs());
  if (!renewed) return std::unexpected(agent_grants::change_error(renewed.error(), id, 500));
  const auto& g = renewed->grant;
  // A grant that was not due is unchanged, so nothing is logged for it.
  if (renewed->renewed)
    logs::write_entry(logs::Level::Info, logs::kServiceSource, "agent-grants",
                      "seat grant " + g.id + " of '" + grant_meta::seat(g).value_or("?") + "' renewed to " +
                          std::to_string(g.expires_at.value_or(0)));
  return agent_grants::RenewAnswer{agent_grants::grant_view(g), renewed->renewed};
}

}  // namespace rez::api

namespace rez::agent_grants {

void router(api::Routes& routes) {
  routes.get("/api/agent-grants", &api::list_route);
  routes.post("/api/agent-grants", &api::mint_route);
  // "self" also fits the :id pattern, but the bare :id path takes DELETE and this one GET, so no
  // method is claimed twice.
  routes.get("/api/agent-grants/self", &api::self_route);
  routes.del("/api/agent-grants/:id", &api::revoke_route);
  routes.put("/api/agent-grants/:id/standing-order", &api::standing_order_route);
  routes.post("/api/agent-grants/:id/approvals", &api::approvals_route);
  routes.post("/api/agent-grants/:id/renew", &api::renew_route);
}

}  // namespace rez::agent_grants

// These stand outside the namespaces and so name their types in full.
REZ_JSON_RECORD(rez::agent_grants::MintBody);
REZ_JSON_RECORD(rez::agent_grants::ApprovalBody);
REZ_JSON_RECORD(rez::agent_grants::ApprovalAnswer);
REZ_JSON_RECORD(rez::agent_grants::GrantAnswer);
REZ_JSON_RECORD(rez::agent_grants::RenewAnswer);
