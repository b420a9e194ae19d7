/*
 * Answers two GET requests about the audio engine with JSON and binds them to their paths. The
 * bound handlers ignore the request context and call the public functions, which catch whatever
 * status() and voices() throw and turn it into a response.
 */
#include "artifacts/audiocpp/routes.hpp"

#include "base/fault/fault.hpp"
#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "control/api/adapter.hpp"
#include "artifacts/audiocpp/audiocpp.hpp"

namespace rez::audiocpp {

http::Response health_route() {
  try {
    return http::Response::json_text(200, json::write(status()));
  } catch (...) {
    (void)fault::caught("audiocpp health");
    // Still a 200: the body, not the status code, says that the engine could not be asked.
    return http::Response::json_text(200, R"({"reachable":false})");
  }
}

http::Response voices_route() {
  Result<std::vector<std::string>, std::string> got = std::unexpected(std::string());
  try {
    got = voices();
  } catch (...) {
    got = std::unexpected("audiocpp voices task: " + fault::caught("audiocpp voices"));
  }
  // A returned error and a caught exception both end here as a 503.
  if (!got) return api::error_response(api::ApiError{503, got.error()});
  json::Array list;
  for (auto& v : *got) list.emplace_back(std::move(v));
  json::Object o;
  o.push_back("voices", std::move(list));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

namespace {

http::Response health(api::Context&) { return health_route(); }
http::Response voice_list(api::Context&) { return voices_route(); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/audiocpp/health", &health);
  routes.get("/api/audiocpp/voices", &voice_list);
}

}  // namespace rez::audiocpp
