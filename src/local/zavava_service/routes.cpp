#include "local/zavava_service/routes.hpp"

#include "agents/pool_watch/hold.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace {

struct OverwriteBody {
  bool overwrite = false;
  static const json::Record<OverwriteBody>& json_record() {
    static const auto r = json::record<OverwriteBody>(
        "OverwriteBody", json::field("overwrite", &OverwriteBody::overwrite).defaulted());
    return r;
  }
};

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
  const std::string& body = cx.request().body;
  bool overwrite = false;
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto b = json::read<OverwriteBody>(body);
    if (!b)
      return std::unexpected(
          api::error_body(400, "the body is {\"overwrite\": true} or nothing: " + b.error().message));
    overwrite = b->overwrite;
  }
  auto done = act(zavava_paths(cx.state().root), machine_host(), *action, overwrite);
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
