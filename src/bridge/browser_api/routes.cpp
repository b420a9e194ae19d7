/*
 * Answers the browser API requests by calling into the built-in browser's views and turning each
 * outcome into an HTTP response. It has two entrances, router for the control plane's route table
 * and serve_in_window for a raw request, and both end in the same *_of handlers, so the same body
 * gets the same treatment either way. A handler that takes a body checks it before it touches a
 * view, and returns a JSON value or an ApiError, which to_response writes out. The paths are
 * listed once per entrance, so a new route has to be added in both places.
 */
#include "bridge/browser_api/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/browser_api.hpp"
#include "bridge/browser_api/driver.hpp"
#include "bridge/browser_api/view.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"

namespace rez::browser_api {

namespace {

using Answer = Result<json::Value, api::ApiError>;

// Bridges the two error types: the view functions fail with a plain message, the routes need an
// ApiError, and browser_error makes one from the other.
Answer answer(Result<json::Value> r) {
  if (!r) return std::unexpected(browser_error(std::move(r.error().message)));
  return std::move(*r);
}

Answer views_of() { return answer(views()); }

Answer eval_of(const BrowserEvalBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  // Trimming serves the blank test alone; the script goes on to eval as the caller wrote it.
  if (text::trim(b.js).empty())
    return std::unexpected(api::bad_request(
        "eval needs some js to run \u2014 an expression like \"document.title\", or statements with an explicit "
        "return"));
  // A missing timeout and an explicit 0 both become 5000 ms. A large one passes through here and
  // is cut in eval, so 120000 ends up as 60000.
  const std::uint64_t limit = b.timeout_ms && *b.timeout_ms > 0 ? *b.timeout_ms : 5000;
  auto r = eval(*label, b.js, limit);
  if (!r) return std::unexpected(browser_error(std::move(r.error().message)));
  return json::Value(json::Object{{"result", std::move(*r)}});
}

Answer tabs_of(const BrowserTabBody& b) {
  const std::string url(text::trim(b.url));
  if (url.empty()) return std::unexpected(api::bad_request("a tab needs a url \u2014 {\"url\": \"http://localhost:5173\"}"));
  auto opened = open_tab(url);
  if (!opened) return std::unexpected(browser_error(std::move(opened.error().message)));
  return json::Value(json::Object{{"ok", true}, {"url", std::move(*opened)}});
}

// The label is checked before the action, so a body that is wrong in both is answered for its
// label.
Answer act_of(const BrowserActBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  auto req = check_act(b);
  if (!req) return std::unexpected(req.error());
  return answer(act(*label, action_name(req->action), req->ref, req->value));
}

Answer snapshot_of(const BrowserSnapshotBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  return answer(snapshot(*label, b.max, b.interactive_only));
}

Answer wait_of(const BrowserWaitBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  auto spec = require_wait_spec(b.spec);
  if (!spec) return std::unexpected(spec.error());
  return answer(wait(*label, *spec, b.timeout_ms));
}

Answer probe_of(const BrowserProbeBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  return answer(probe_input(*label));
}

Answer shot_of(const BrowserShotBody& b) {
  auto label = require_label(b.label);
  if (!label) return std::unexpected(label.error());
  // on_view looks at the label's form before it asks for the handle. Asking here first makes a
  // window that is not ready the failure that gets reported.
  if (auto h = app_handle(); !h) return std::unexpected(browser_error(std::move(h.error().message)));
  // The choice of the full page travels in the call's text, as "full" or empty. The label stays
  // empty here because on_view fills it in.
  auto shot = on_view(*label, desktop::ViewCall{desktop::ViewOp::Snapshot, {}, b.full_page ? "full" : "", {},
                                                std::chrono::milliseconds(30000)},
                      "capture");
  if (!shot) return std::unexpected(browser_error(std::move(shot.error().message)));
  return screenshot_answer(std::move(*shot));
}

http::Response to_response(Answer a) {
  // A failure goes out as {"error": sentence}, as the window's listener sends it.
  if (!a) return api::error_reply(a.error().status, std::move(a.error().message));
  return http::Response::json_text(200, json::write(*a));
}

// The adapter's form: a handler of the context and the body.
template <class Body, Answer (*F)(const Body&)>
http::Response bound(api::Context&, const Body& body) {
  // F is a template argument, so each handler gets a plain function of its own whose address the
  // route table can take. The context goes unused: the handlers reach the window through the app
  // handle.
  return to_response(F(body));
}

http::Response views_route(api::Context&) { return to_response(views_of()); }

// Counterpart of bound for a raw request, whose body still has to be parsed. Body is deduced from
// the handler passed as f.
template <class Body>
http::Response read_then(const http::Request& req, Answer (*f)(const Body&)) {
  auto body = json::read_body<Body>(req.headers.get("content-type"), req.body);
  // An unreadable body is answered with the reader's own status, text and content type, not with
  // the {"error": ...} object of to_response.
  if (!body) return http::Response::text(body.error().status, body.error().text, std::string(json::kFailureContentType));
  return to_response(f(*body));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/browser/views", &views_route);
  routes.post("/api/browser/eval", &bound<BrowserEvalBody, &eval_of>);
  routes.post("/api/browser/screenshot", &bound<BrowserShotBody, &shot_of>);
  routes.post("/api/browser/tabs", &bound<BrowserTabBody, &tabs_of>);
  routes.post("/api/browser/snapshot", &bound<BrowserSnapshotBody, &snapshot_of>);
  routes.post("/api/browser/act", &bound<BrowserActBody, &act_of>);
  routes.post("/api/browser/wait", &bound<BrowserWaitBody, &wait_of>);
  routes.post("/api/browser/probe-input", &bound<BrowserProbeBody, &probe_of>);
}

// Paths are compared whole, so a trailing slash or a longer path yields nullopt.
std::optional<http::Response> serve_in_window(const http::Request& req) {
  const std::string_view path = req.path;
  // HEAD is answered like GET. A GET for one of the POST paths, or a POST to the views path, falls
  // through to nullopt.
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/api/browser/views" && get) return to_response(views_of());
  if (req.method != "POST") return std::nullopt;
  if (path == "/api/browser/eval") return read_then(req, &eval_of);
  if (path == "/api/browser/screenshot") return read_then(req, &shot_of);
  if (path == "/api/browser/tabs") return read_then(req, &tabs_of);
  if (path == "/api/browser/snapshot") return read_then(req, &snapshot_of);
  if (path == "/api/browser/act") return read_then(req, &act_of);
  if (path == "/api/browser/wait") return read_then(req, &wait_of);
  if (path == "/api/browser/probe-input") return read_then(req, &probe_of);
  return std::nullopt;
}

}  // namespace rez::browser_api
