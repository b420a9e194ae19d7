#include "orchestration/session_handoff/routes.hpp"
#include "orchestration/session_handoff/past.hpp"
#include "orchestration/session_handoff/actions.hpp"

#include <algorithm>

#include "seats/lead_seat/lease.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/session_handoff_fresh/catalog.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "orchestration/session_handoff_fresh/tab.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "net/http/http.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "control/errors/errors.hpp"

namespace rez::session_handoff {
namespace {

namespace hf = session_handoff_fresh;

api::Failure refused(std::uint16_t status, std::string sentence_routes) {
  return api::error_body(status, std::move(sentence_routes));
}

json::Array texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

Result<json::Value, api::Failure> get_settings(api::Context& cx) {
  auto w = config::load_workspace(config::store_for(cx.state().root));
  if (!w) return std::unexpected(refused(500, w.error().message));
  const auto& stored = w->ai.handoff;
  json::Object o;
  o.push_back("settings", json::to_value(hf::settings_of(stored)));
  // Whether the workspace document holds settings of its own, even ones equal
  // to the defaults.
  o.push_back("stored", stored.has_value());
  o.push_back("defaults", json::to_value(hf::HandoffSettings{}));
  o.push_back("sections", texts(hf::handoff_sections()));
  o.push_back("running", texts(hf::running_keys()));
  json::Array recent;
  for (auto& e : hf::catalog_recent(cx.state().root, 50)) recent.push_back(std::move(e));
  o.push_back("recent", std::move(recent));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> put_settings(api::Context& cx, const hf::PutBody& body) {
  std::optional<json::Value> value;
  if (body.settings) value = json::to_value(*body.settings);
  if (auto st = config::set_handoff_settings(config::store_for(cx.state().root), value); !st)
    return std::unexpected(refused(400, st.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("settings", json::to_value(body.settings.value_or(hf::HandoffSettings{})));
  return json::Value(std::move(o));
}

// The optional body of the live hand-offs: one that does not read counts
// as empty.
hf::ContinueBody continue_body(const api::Context& cx) {
  const auto& req = cx.request();
  auto ct = req.headers.get("content-type");
  if (req.body.empty() || !ct || ct->find("json") == std::string_view::npos) return {};
  auto b = json::read<hf::ContinueBody>(req.body);
  return b ? *b : hf::ContinueBody{};
}

http::Response sentence_routes(std::uint16_t status, std::string text) {
  return api::error_reply(status, std::move(text));
}

// {ok, started, <flag>: true (none when empty), from, next}.
http::Response started_reply(bool started, std::string_view flag, const std::string& from, std::string_view next) {
  json::Object o;
  o.push_back("ok", true);
  o.push_back("started", started);
  if (!flag.empty()) o.push_back(std::string(flag), true);
  o.push_back("from", from);
  o.push_back("next", std::string(next));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

// The lead part of a seat that holds its project's lead lease: the
// hand-off job asks it to drain and to say when its hand-off is ready
// (`rez lead ready <doc>`), then passes the lead, or writes the document
// itself when the lead stays silent. None when the seat does not lead.
std::optional<hf::LeadPart> lead_of(api::Context& cx, const seats::SeatEntry& live,
                                    const hf::HandoffSettings& settings) {
  if (!live.project) return std::nullopt;
  auto lease = lead_lease::read_lease(cx.state().root, *live.project);
  if (!lease || !lease->holder || !seat_grants::same_caller(*lease->holder, hf::holder_identity(live))) return std::nullopt;
  hf::LeadPart lead;
  lead.threshold = static_cast<double>(settings.percent);
  lead.project = *live.project;
  lead.holder = *lease->holder;
  return lead;
}

// Hands a live seat to a fresh one now; a lead is drained first. The key is
// claimed in one step, so of two requests at once exactly one starts.
http::Response hand_off_now(api::Context& cx, const seats::SeatEntry& live, const hf::ContinueBody& body) {
  auto w = config::load_workspace(config::store_for(cx.state().root));
  if (!w) return sentence_routes(500, w.error().message);
  const hf::HandoffSettings settings = hf::settings_of(w->ai.handoff);
  const std::string key = hf::session_key(live);
  std::optional<hf::LeadPart> lead = lead_of(cx, live, settings);
  switch (hf::claim(key)) {
    case hf::Claim::Running:
      if (lead)
        return started_reply(false, "draining", live.name,
                             "This session is the lead and is draining: REZ hands off when it runs `rez lead ready "
                             "<doc>`, or writes the hand-off itself after ai.handoff.leadWaitSecs");
      return sentence_routes(409, "a hand-off of '" + key + "' is already running");
    case hf::Claim::HandedOff: return sentence_routes(409, "'" + key + "' was handed off already");
    case hf::Claim::Claimed: break;
  }
  hf::clear_failed(key);
  hf::HandoffRequest req;
  req.percent = body.percent;
  req.reason = "asked";
  // Asked under an agent's grant: the fresh seat narrows from that grant.
  if (const auto& seat_of = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat_of)) req.caller_grant = agent->grant_id;
  if (lead) {
    req.wait = std::chrono::seconds(std::clamp<std::uint64_t>(body.wait_secs.value_or(settings.lead_wait_secs), 5, 7200));
    req.poll = std::chrono::seconds(2);
    req.lead = std::move(lead);
  } else {
    req.wait = std::chrono::seconds(std::clamp<std::uint64_t>(body.wait_secs.value_or(settings.wait_secs), 5, 3600));
  }
  const bool leads = req.lead.has_value();
  hf::start_claimed_handoff(cx.shared_state(), std::move(req), hf::capture_seat(live), key, "handoff");
  if (leads)
    return started_reply(true, "lead", live.name,
                         "The lead was asked to drain and write its hand-off with a Ledger; GET /api/projects/:id/lead "
                         "shows the drain, and GET /api/ai/handoff lists the hand-off when the new lead runs");
  return started_reply(true, "", live.name, "GET /api/ai/handoff lists it under recent when the fresh session runs");
}

http::Response handoff_agent(api::Context& cx, const api::Param<"name">& path_name) {
  const std::string name = path_name.value;
  const hf::ContinueBody body = continue_body(cx);
  auto live = seats::find_live(name);
  if (!live) return http::Response::text(404, "agent_not_found: no live agent '" + name + "'");
  return hand_off_now(cx, *live, body);
}

http::Response continue_session(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  const hf::ContinueBody body = continue_body(cx);
  auto live = seats::find_by_session(id);
  if (!live || !seats::terminal_alive(*live)) live = hf::tab_session(id, body.tab, body.project);
  if (!live) return http::Response::text(404, "no live terminal holds session '" + id + "'");
  return hand_off_now(cx, *live, body);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/ai/handoff", &get_settings);
  routes.put("/api/ai/handoff", &put_settings);
  routes.post("/api/agents/:name/handoff", &handoff_agent);
  routes.post("/api/agent-sessions/:id/continue", &continue_session);
  routes.post("/api/agent-sessions/:id/handoff", &past_handoff);
  // The session actions' rows, from their own file.
  session_actions::router(routes);
}

}  // namespace rez::session_handoff
