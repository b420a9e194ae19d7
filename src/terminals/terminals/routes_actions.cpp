// POST /api/terminals/:id/keys and /label: pressing logical keys in a
// terminal and renaming it.
#include <algorithm>
#include <vector>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "term/grid/grid.hpp"
#include "term/snapshot/snapshot.hpp"
#include "terminals/terminal_control/actions.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminal_control/keys.hpp"
#include "terminals/terminals/routes.hpp"

namespace rez::terminals {

namespace tc = terminal_control;

namespace {

http::Response answer_routes_actions(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

}  // namespace

http::Response keys_route(api::Context& cx, const api::Param<"id">& path_id) {
  const auto caller = tc::request_caller(cx.call());
  auto body = tc::read_body(cx.request().body);
  if (!body) return api::render(body.error());
  std::vector<std::string> names;
  if (const auto* k = body->find("keys"); k && k->is_array())
    for (const auto& e : k->as_array())
      if (e.is_string()) names.push_back(e.as_string());
  if (names.empty() || names.size() > 64) return api::render(tc::refusal(400, "keys needs 1 to 64 key names"));
  for (const auto& n : names)
    if (auto ok = seats::check_key_name(n); !ok) return api::render(tc::refusal(400, ok.error()));
  auto t = tc::resolve_target(path_id.value, tc::body_str(*body, "project"));
  if (!t) return api::render(t.error());
  if (auto r = tc::refuse_if_exited(*t)) return api::render(*r);
  const bool app_cursor = pty::app_cursor_mode(t->id);
  std::string bytes;
  for (const auto& n : names) {
    auto b = seats::key_bytes(n, app_cursor);
    if (!b) return api::render(tc::refusal(400, b.error()));
    bytes += *b;
  }
  tc::log_action("keys", *t, caller, "allowed", std::nullopt);
  if (auto r = tc::type_as_api(*t, bytes)) return api::render(*r);
  json::Array listed;
  for (auto& n : names) listed.emplace_back(std::move(n));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("terminal", tc::terminal_json(*t));
  o.push_back("keys", json::Value(std::move(listed)));
  return answer_routes_actions(std::move(o));
}

http::Response label_route(api::Context& cx, const api::Param<"id">& path_id) {
  const auto caller = tc::request_caller(cx.call());
  auto body = tc::read_body(cx.request().body);
  if (!body) return api::render(body.error());
  const auto given = tc::body_str(*body, "label");
  if (!given) return api::render(tc::refusal(400, "label needs {label}"));
  const auto label = tc::check_label(*given);
  if (!label) return api::render(tc::refusal(400, std::string(tc::kLabelRule)));
  auto t = tc::resolve_target(path_id.value, tc::body_str(*body, "project"));
  if (!t) return api::render(t.error());
  tc::log_action("label", *t, caller, "allowed", std::nullopt);
  (void)pty::set_label(t->id, *label);
  const auto fresh = pty::terminal_info(t->id);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("terminal", tc::terminal_json(fresh ? *fresh : *t));
  return answer_routes_actions(std::move(o));
}

}  // namespace rez::terminals
