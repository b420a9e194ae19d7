/*
 * Builds the `caller` object that tells the daemon who is asking, and the argument object around
 * it. The verified seat is looked at first, and headers count when no grant or account has settled
 * the name. with_caller joins the client's body with that description, and default_budget_mode
 * fills in a workspace setting the client left out.
 */
#include "orchestration/orch_backend/caller.hpp"

#include "governance/agent_grants/store.hpp"
#include "orchestration/orch_backend/backend.hpp"
#include "seats/seats/seats.hpp"
#include "base/json/body.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"

namespace rez::orchestrations {

namespace {

// The trimmed `x-rez-agent` value when it is visible ASCII (tabs allowed)
// and a usable agent name.
std::optional<std::string> caller_header_agent(const http::Headers& headers) {
  auto v = headers.get("x-rez-agent");
  if (!v) return std::nullopt;
  // The check covers the raw value, so a control or non-ASCII byte at the ends refuses the name
  // rather than being trimmed away.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string name(text::trim(*v));
  // A value from check_agent_name means that the name was refused.
  if (name.empty() || seats::check_agent_name(name)) return std::nullopt;
  return name;
}

json::Value caller_unverified(std::string name) {
  return json::Value(json::Object{{"kind", "agent"}, {"name", std::move(name)}, {"verified", false}});
}

json::Value caller_verified(std::string name, json::Value projects) {
  return json::Value(
      json::Object{{"kind", "agent"}, {"name", std::move(name)}, {"verified", true}, {"projects", std::move(projects)}});
}

}  // namespace

std::string caller_tag(std::string_view prefix, std::string_view identifier) {
  std::string kept;
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) continue;
    // Counts kept characters, not those read: 61 letters give 60, while dropped characters in
    // between use up no room.
    if (kept.size() == 60) break;
    kept.push_back(c);
  }
  if (kept.empty()) kept = "x";
  return std::string(prefix) + ":" + kept;
}

json::Value caller_json(const std::optional<gate::Seat>& seat, const http::Headers& headers) {
  if (seat) {
    if (const auto* a = std::get_if<gate::Agent>(&*seat)) {
      json::Value projects = json::Value(json::Array{});
      // The projects are read from the stored grant at each request, so a changed grant shows at
      // once.
      if (auto g = agent_grants::find_grant(a->grant_id)) {
        bool all = false;
        json::Array ids;
        for (const auto& p : g->projects) {
          // One "*" among the projects stands for all of them, and the list is then replaced by
          // the single text "*".
          all = all || p == "*";
          ids.push_back(p);
        }
        projects = all ? json::Value("*") : json::Value(std::move(ids));
      }
      return caller_verified(a->agent, std::move(projects));
    }
    if (const auto* r = std::get_if<gate::Remote>(&*seat))
      return caller_verified(caller_tag("grant", r->grant_id), json::Value(json::Array{}));
    if (const auto* s = std::get_if<gate::SignedIn>(&*seat))
      return caller_verified(caller_tag("account", s->subject), json::Value(json::Array{}));
  }
  // Agent, remote and account seats have returned by now, so this header cannot rename a verified
  // caller.
  if (auto name = caller_header_agent(headers)) return caller_unverified(std::move(*name));
  const auto* owner = seat ? std::get_if<gate::Owner>(&*seat) : nullptr;
  // Only the machine token is the owner; the terminal credential is one of
  // the owner's terminals, told apart by its terminal id.
  if (owner && !owner->terminal) return json::Value(json::Object{{"kind", "owner"}});
  // Without the terminal header the identifier is empty and the tag becomes "terminal:x".
  return caller_unverified(caller_tag("terminal", headers.get("x-rez-terminal").value_or("")));
}

std::optional<json::Value> optional_body(const http::Request& req) {
  if (req.body.empty()) return std::nullopt;
  return json::read_optional_body<json::Value>(req.headers.get("content-type"), req.body);
}

Result<json::Object, http::Response> with_caller(std::optional<json::Value> body, const std::optional<gate::Seat>& seat,
                                                 const http::Headers& headers) {
  json::Object o;
  if (body && body->is_object())
    o = std::move(body->as_object());
  else if (body && !body->is_null())
    return std::unexpected(error_json(400, "the body must be a JSON object"));
  // Set after the body is taken over, so a `caller` sent by the client cannot survive.
  o.set("caller", caller_json(seat, headers));
  return o;
}

void default_budget_mode(const std::filesystem::path& root, json::Object& args) {
  // An explicit value stays as it is, even one that is no known mode; it is not checked here.
  if (const json::Value* b = args.find("budgetMode"); b && !b->is_null()) return;
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return;
  // A workspace without an orchestration section counts as economy.
  const bool quality = w->ai.orchestration && w->ai.orchestration->budget_mode == config::BudgetMode::Quality;
  args.set("budgetMode", quality ? "quality" : "economy");
}

}  // namespace rez::orchestrations
