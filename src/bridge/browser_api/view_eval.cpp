#include "bridge/browser_api/view_eval.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/daemon/desktop.hpp"

namespace rez::browser_api {

Result<json::Value> eval_in_view(std::string_view label, std::string_view script, std::uint64_t timeout_ms) {
  if (!daemon::current_desktop()) return fail(std::string(kNoWindow));
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/api/browser/eval";
  req.headers.set("content-type", "application/json");
  req.body = json::write(json::Value(json::Object{{"label", label}, {"js", script}, {"timeoutMs", timeout_ms}}));
  const http::Response r = daemon::forward_desktop_request(req);
  auto body = json::parse(r.body);
  if (r.status != 200) {
    const json::Value* error = body ? body->find("error") : nullptr;
    if (error && error->is_string() && error->as_string() == "needs_desktop") return fail(std::string(kNoWindow));
    if (error && error->is_string()) return fail(error->as_string());
    return fail("the window refused the script: HTTP " + std::to_string(r.status));
  }
  if (!body || !body->is_object()) return fail("the window answered the script with something other than JSON");
  const json::Value* result = body->find("result");
  return result ? *result : json::Value();
}

}  // namespace rez::browser_api
