#include "local/zavava_service/routes.hpp"

#include "service/pool_watch/hold.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "service/user_service/user_service.hpp"

namespace rez::zavava_service {

namespace {

Result<json::Value, api::Failure> get_status(api::Context& cx) {
  return status(zavava_paths(cx.state().root), machine_host());
}

Result<json::Value, api::Failure> post_action(api::Context& cx) {
  const auto raw = cx.param("action");
  if (!raw) return std::unexpected(api::Failure(api::missing_path_parameter("action")));
  const std::string word(*raw);
  const auto action = parse_action(word);
  if (!action)
    return std::unexpected(api::error_body(
        404, "no such action \"" + word + "\": install-binary, install, start, restart or stop"));
  const auto overwrite = user_service::read_overwrite_body(cx.request().body);
  if (!overwrite) return std::unexpected(api::error_body(400, overwrite.error().message));
  auto done = act(zavava_paths(cx.state().root), machine_host(), *action, *overwrite);
  if (!done) {
    const std::string& m = done.error().message;
    const bool conflict = m.find("replace") != std::string::npos || m.find("not installed") != std::string::npos;
    return std::unexpected(api::error_body(conflict ? 409 : 400, m));
  }
  if (*action == Action::Stop) pool_watch::hold("zavava");
  else if (*action != Action::Install) pool_watch::release("zavava");
  json::Object o;
  o.push_back("ok", true);
  o.push_back("message", done->message);
  o.push_back("state", std::move(done->state));
  return json::Value(std::move(o));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/zavava/service", &get_status);
  routes.post("/api/zavava/service/:action", &post_action);
}

}  // namespace rez::zavava_service
