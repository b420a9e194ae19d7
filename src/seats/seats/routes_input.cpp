#include "seats/seats/routes_input.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "seats/seats/seats.hpp"
#include "seats/seats/typing.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "terminals/terminal_control/keys.hpp"
#include "seats/seats/routes.hpp"
#include "terminals/terminals/screen.hpp"

namespace rez::seats {

const json::Record<AgentPromptBody>& AgentPromptBody::json_record() {
  static const auto r = json::record<AgentPromptBody>(
      "AgentPromptBody", json::field("text", &AgentPromptBody::text),
      json::field("wait", &AgentPromptBody::wait).defaults_to(true),
      json::field("timeoutMs", &AgentPromptBody::timeout_ms).defaulted(),
      json::field("lines", &AgentPromptBody::lines).defaulted());
  return r;
}

const json::Record<KeysBody>& KeysBody::json_record() {
  static const auto r = json::record<KeysBody>("KeysBody", json::field("keys", &KeysBody::keys));
  return r;
}

const json::Record<AgentWaitBody>& AgentWaitBody::json_record() {
  static const auto r = json::record<AgentWaitBody>(
      "WaitBody", json::field("until", &AgentWaitBody::until).defaulted(),
      json::field("timeoutMs", &AgentWaitBody::timeout_ms).defaulted());
  return r;
}

}  // namespace rez::seats

REZ_JSON_RECORD(rez::seats::AgentPromptBody);
REZ_JSON_RECORD(rez::seats::KeysBody);
REZ_JSON_RECORD(rez::seats::AgentWaitBody);

namespace rez::api {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultWaitMs = 180000;
constexpr std::uint64_t kNoWaitLimitMs = 10000;
constexpr std::uint32_t kPromptOutputLines = 400;
constexpr std::uint32_t kDialogLines = 60;
constexpr auto kDialogClears = 8s;
constexpr auto kDialogLook = 200ms;
constexpr std::array<std::string_view, 5> kStates = {"idle", "working", "blocked", "done", "unknown"};

http::Response failed(std::string sentence) { return error_response(api_error::from_text(std::move(sentence))); }
http::Response seat_failed(std::string sentence) { return error_response(api_error::from_agent_code(std::move(sentence))); }
http::Response answer_routes_input(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

json::Value screen_or_null(std::string_view name, std::string_view source, std::uint32_t lines) {
  auto seat = seats::find_live(name);
  if (!seat) return nullptr;
  auto view = seats::screen_answer(*seat, source, lines);
  return view ? std::move(*view) : json::Value(nullptr);
}

}  // namespace

// POST /api/agents/:name/prompt
Async<http::Response> prompt_agent(Context& cx, seats::AgentPromptBody body, Param<"name"> path_name) {
  const std::string name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) co_return failed(*bad);
  auto prompting = agent_prompt(name, std::move(body), cx.request().client_gone);
  co_return co_await std::move(prompting);
}

Async<http::Response> agent_prompt(std::string name, seats::AgentPromptBody body, seats::Abandoned gone) {
  if (text::trim(body.text).empty()) co_return failed("a prompt needs some text");
  const std::uint64_t timeout = body.timeout_ms.value_or(kDefaultWaitMs);
  std::optional<json::Value> settle;
  if (body.wait) {
    json::Object w;
    w.push_back("until", json::Value(json::Array{json::Value("idle"), json::Value("done"), json::Value("blocked")}));
    w.push_back("timeout_ms", timeout);
    settle = json::Value(std::move(w));
  }
  // Awaited as named values: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto prompting = seats::prompt_agent(name, std::move(body.text), std::move(settle), body.wait ? timeout : kNoWaitLimitMs,
                                       std::move(gone));
  auto sent = co_await std::move(prompting);
  if (sent) {
    const auto* agent = sent->is_object() ? sent->find("agent") : nullptr;
    json::Value status_of = agent ? *agent : json::Value(nullptr);
    const std::string status = seats::state_of(status_of);
    json::Object o;
    o.push_back("ok", true);
    o.push_back("sent", true);
    o.push_back("agent", std::move(status_of));
    o.push_back("status", status);
    o.push_back("blocked", status == "blocked");
    o.push_back("output", body.wait ? screen_or_null(name, "recent_unwrapped", body.lines.value_or(kPromptOutputLines))
                                    : json::Value(nullptr));
    co_return answer_routes_input(std::move(o));
  }
  if (sent.error().starts_with("agent_blocked")) {
    json::Object o;
    o.push_back("ok", false);
    o.push_back("sent", false);
    o.push_back("blocked", true);
    o.push_back("error", sent.error());
    o.push_back("screen", screen_or_null(name, "detection", kDialogLines));
    o.push_back("next", "Answer the dialog with POST /api/agents/{name}/keys, then prompt again.");
    co_return answer_routes_input(std::move(o));
  }
  co_return seat_failed(std::move(sent.error()));
}

// GET /api/agents/:name/output
http::Response agent_output(Context&, const seats::OutputQuery& q, const Param<"name">& path_name) {
  const std::string name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) return failed(*bad);
  auto seat = seats::find_live(name);
  if (!seat) return seat_failed("agent_not_found: no live agent '" + name + "'");
  auto read = seats::screen_answer(*seat, q.source, q.lines);
  if (!read) return failed(std::move(read.error()));
  json::Object o;
  o.push_back("name", name);
  o.push_back("read", std::move(*read));
  return answer_routes_input(std::move(o));
}

// POST /api/agents/:name/wait
Async<http::Response> wait_agent(Context& cx, seats::AgentWaitBody body, Param<"name"> path_name) {
  const std::string name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) co_return failed(*bad);
  for (const auto& s : body.until)
    if (std::find(kStates.begin(), kStates.end(), s) == kStates.end())
      co_return failed("'" + s + "' is not an agent state. Known: " + text::join(kStates, ", "));
  if (body.until.empty()) body.until = {"idle", "done", "blocked"};
  auto waiting =
      seats::wait_for_agent(name, std::move(body.until), body.timeout_ms.value_or(kDefaultWaitMs), cx.request().client_gone);
  auto got = co_await std::move(waiting);
  if (!got) co_return seat_failed(std::move(got.error()));
  co_return http::Response::json_text(200, json::write(*got));
}

// POST /api/agents/:name/keys
Async<http::Response> agent_keys(Context& cx, seats::KeysBody body, Param<"name"> path_name) {
  const std::string name = path_name.value;
  if (auto bad = seats::check_agent_name(name)) co_return failed(*bad);
  if (body.keys.empty()) co_return failed("no keys to send");
  for (const auto& k : body.keys)
    if (auto ok = seats::check_key_name(k); !ok) co_return failed(ok.error());
  auto seat = seats::find_live(name);
  if (!seat) co_return seat_failed("agent_not_found: no live agent '" + name + "'");
  const auto before = seats::state_name(name);
  auto sending = on_pool([seat = *seat, keys = body.keys] { return seats::send_keys(seat, keys); });
  auto sent = co_await std::move(sending);
  if (!sent) co_return seat_failed("pane_not_found: " + sent.error());
  if (!*sent) co_return seat_failed(std::move(sent->error()));
  std::optional<std::string> after = before;
  if (before == "blocked") {
    const auto until = std::chrono::steady_clock::now() + kDialogClears;
    const auto gone = cx.request().client_gone;
    while (std::chrono::steady_clock::now() < until && !(gone && gone->load())) {
      after = seats::state_name(name);
      if (after != "blocked") break;
      Later<bool> tick;  // never given: one look's pause on the runtime's timer
      auto look = tick.wait(kDialogLook);
      co_await look;
    }
  }
  json::Array listed;
  for (auto& k : body.keys) listed.emplace_back(std::move(k));
  const auto text_or_null = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
  json::Object o;
  o.push_back("ok", true);
  o.push_back("sent", json::Value(std::move(listed)));
  o.push_back("statusBefore", text_or_null(before));
  o.push_back("status", text_or_null(after));
  o.push_back("stillBlocked", after == "blocked");
  co_return answer_routes_input(std::move(o));
}

// GET /api/agents/panes/:pane_id/output
http::Response pane_output(Context&, const seats::OutputQuery& q, const Param<"pane_id">& path_pane_id) {
  const std::string id = path_pane_id.value;
  if (auto ok = terminals::check_terminal_id(id); !ok) return failed(ok.error());
  if (!pty::terminal_info(id)) return failed("no such terminal: " + id);
  auto read = terminals::read_pane(id, q.source, q.lines);
  if (!read) return failed(std::move(read.error()));
  return http::Response::json_text(200, json::write(*read));
}

}  // namespace rez::api

namespace rez::seats {

void input_routes(api::Routes& routes) {
  routes.post("/api/agents/:name/prompt", &api::prompt_agent);
  routes.get("/api/agents/:name/output", &api::agent_output);
  routes.post("/api/agents/:name/wait", &api::wait_agent);
  routes.post("/api/agents/:name/keys", &api::agent_keys);
  routes.get("/api/agents/panes/:pane_id/output", &api::pane_output);
}

}  // namespace rez::seats
