/*
 * Keeps the one registered desktop window in a mutex-guarded slot and reaches it over loopback
 * HTTP, either passing on a whole request or posting an event. Registration fills the slot; it is
 * cleared on unregistering, when the window's process is found dead, or when a send finds the peer
 * gone. Locks cover only the copying or changing of shared state, so no network call, tap or
 * emitter runs under one. A process with its own window uses the emitter at the end instead.
 */
#include "control/daemon/desktop.hpp"

#include <mutex>

#include "service/bus/events.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "control/state/mode.hpp"
#include "proc/alive/alive.hpp"
#include "service/daemon/http_client.hpp"
#include "control/daemon/tab_bridge.hpp"

namespace rez::daemon {

namespace {

// 32 MiB; a larger body is answered 413 before anything is sent.
constexpr std::size_t kMaxForwardedBody = std::size_t{32} << 20;

std::mutex g_slot_mu;
// Takes no lock itself: hold g_slot_mu for as long as the reference is used.
std::optional<DesktopRegistration>& slot() {
  static auto* s = new std::optional<DesktopRegistration>;  // lives as long as the process
  return *s;
}

std::string window_url(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

// The request's own path and query as sent; "/" when it has none.
std::string target_of(const http::Request& req) {
  // A target in origin form is passed on untouched; otherwise it is rebuilt, so path "/a" with
  // query "x=1" gives "/a?x=1".
  if (req.target.starts_with('/')) return req.target;
  std::string t = req.path.empty() ? "/" : req.path;
  if (!req.query.empty()) t += "?" + req.query;
  return t;
}

// Refuses control characters other than tab, so a line break in the window's answer cannot reach a
// response header.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

http::Response failure(http::StatusCode status, json::Object body) { return api::refusal(status, std::move(body)); }

}  // namespace

std::optional<DesktopRegistration> read_desktop_slot() {
  std::lock_guard lk(g_slot_mu);
  return slot();
}

void forget_desktop(std::uint16_t port) {
  std::lock_guard lk(g_slot_mu);
  // Callers act on a copy taken earlier; comparing the port spares a window that has registered on
  // another port since then.
  if (slot() && slot()->port == port) slot().reset();
}

std::optional<DesktopRegistration> current_desktop() {
  auto d = read_desktop_slot();
  if (!d) return std::nullopt;
  if (process::is_alive(d->pid)) return d;
  forget_desktop(d->port);
  return std::nullopt;
}

json::Value desktop_json(const DesktopRegistration& d) {
  json::Object o;
  o.push_back("port", static_cast<std::uint64_t>(d.port));
  o.push_back("pid", static_cast<std::uint64_t>(d.pid));
  o.push_back("since", d.since);
  return json::Value(std::move(o));
}

json::Object needs_desktop() {
  return json::Object{{"error", "needs_desktop"},
                      {"hint",
                       "this needs the Rez desktop window (the built-in browser and its tabs, or opening a file in "
                       "your editor); open Rez on this machine, then try again"}};
}

json::Object desktop_gone() {
  return json::Object{{"error", "needs_desktop"},
                      {"hint", "the desktop app that registered is gone; open Rez on this machine, then try again"}};
}

http::Response forward_desktop_request(const http::Request& req) {
  const auto d = current_desktop();
  if (!d) return failure(409, needs_desktop());
  if (req.body.size() > kMaxForwardedBody) return api::error_reply(413, "request body too large");
  const auto client = desktop_client();
  if (!client) return api::error_reply(500, "no http client");
  HttpExchange x;
  x.method = req.method;
  x.url = window_url(d->port, target_of(req));
  x.headers.emplace_back("X-REZ-Desktop", d->secret);
  // Of the caller's own headers only content-type is passed on.
  if (auto ct = req.headers.get("content-type")) x.headers.emplace_back("content-type", std::string(*ct));
  // A GET or HEAD with an empty body is sent without one; other methods send even an empty body.
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) x.body = req.body;
  auto sent = client->send(x);
  if (!sent) {
    // A gone peer loses its registration and the caller is told to open the app; any other failure
    // keeps the registration and answers 502.
    if (sent.error().peer_gone()) {
      forget_desktop(d->port);
      return failure(409, desktop_gone());
    }
    return api::error_reply(502, "the desktop app did not answer: " + sent.error().text);
  }
  http::Response r;
  // Only three-digit codes pass, so the cast never sees a value such as 0 or 1000; those become
  // 502.
  r.status = sent->status >= 100 && sent->status <= 999 ? static_cast<http::StatusCode>(sent->status) : 502;
  if (sent->content_type && valid_header_value(*sent->content_type))
    r.headers.set("content-type", *sent->content_type);
  if (sent->body_whole) r.body = std::move(sent->body);
  return r;
}

namespace {
std::mutex& tap_lock() {
  static std::mutex m;
  return m;
}
WindowEventTap& tap() {
  static WindowEventTap t;
  return t;
}
}  // namespace

void set_window_event_tap(WindowEventTap t) {
  std::lock_guard lk(tap_lock());
  tap() = std::move(t);
}

// Offers the event to the tap, then the bus, then one window. Only the window decides the result,
// so false can still mean that the tap and the bus got it.
bool deliver_to_desktop(const std::string& event, const json::Value& payload) {
  constexpr std::string_view kPrefix = "center-tab://";
  WindowEventTap seen;
  {
    std::lock_guard lk(tap_lock());
    // Copied so that the tap runs with the lock free and may itself install another tap without
    // deadlock.
    seen = tap();
  }
  if (seen) seen(event, payload);
  bus::publish_event(event.starts_with(kPrefix) ? event.substr(kPrefix.size()) : event, payload);
  // Only a headless process goes on to the registered window.
  if (mode::get() != mode::ProcessMode::Headless) return tab_bridge::emit_to_own_window(event, payload);

  const auto d = current_desktop();
  if (!d) return false;
  const auto client = desktop_client();
  if (!client) return false;
  json::Object body;
  body.push_back("event", event);
  body.push_back("payload", payload);
  HttpExchange x;
  x.method = "POST";
  x.url = window_url(d->port, "/api/desktop/emit");
  x.headers = {{"X-REZ-Desktop", d->secret}, {"content-type", "application/json"}};
  x.body = json::write(json::Value(std::move(body)));
  auto sent = client->send(x);
  if (!sent) {
    if (sent.error().peer_gone()) forget_desktop(d->port);
    return false;
  }
  // A success status alone is not enough: the whole body must arrive and be an object whose
  // "delivered" is true.
  if (sent->status < 200 || sent->status > 299 || !sent->body_whole) return false;
  auto v = json::parse(sent->body);
  if (!v || !v->is_object()) return false;
  const auto* delivered = v->find("delivered");
  return delivered && delivered->is_bool() && delivered->as_bool();
}

namespace detail {
// The registration route's store (routes.cpp).
DesktopRegistration store(std::uint16_t port, std::uint32_t pid, std::string secret) {
  const auto now_ms = clock::now_unix_ms();
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  std::lock_guard lk(g_slot_mu);
  // The same port and pid registering again keeps the first time but takes the new secret: stored
  // at 1000 and again at 1060, since stays 1000.
  const bool same = slot() && slot()->port == port && slot()->pid == pid;
  DesktopRegistration d{std::move(secret), same ? slot()->since : now, pid, port};
  slot() = d;
  return d;
}
// Without a pid it clears any registration, with one only that process's own. Returns whether a
// registration remains.
bool unregister(std::optional<std::uint32_t> pid) {
  std::lock_guard lk(g_slot_mu);
  if (slot() && (!pid || slot()->pid == *pid)) slot().reset();
  return slot().has_value();
}
}  // namespace detail

}  // namespace rez::daemon

namespace rez::tab_bridge {

namespace {
std::mutex g_emit_mu;
WindowEmitter& emitter() {
  static auto* e = new WindowEmitter;  // lives as long as the process
  return *e;
}
}  // namespace

void set_window_emitter(WindowEmitter emit) {
  std::lock_guard lk(g_emit_mu);
  emitter() = std::move(emit);
}

bool emit_to_own_window(const std::string& event, const json::Value& payload) {
  WindowEmitter emit;
  {
    std::lock_guard lk(g_emit_mu);
    emit = emitter();
  }
  // With no emitter installed the event counts as not delivered.
  return emit ? emit(event, payload) : false;
}

}  // namespace rez::tab_bridge
