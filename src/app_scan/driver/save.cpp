// The save of a generation through the projects root's code-graph service.
#include <chrono>

#include "app_scan/driver/driver.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/zavava_client/zavava_client.hpp"
#include "v2/project_records/ids.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::driver {

// Checks the id, looks up the running service and posts the generation to it as JSON, returning
// the object the service answers with. Each failure along the way comes back as an error text, so
// a caller gets either a JSON object or a reason.
Result<json::Value> save_to_service(const fs::path& root, std::string_view project,
                                                 const json::Value& generation) {
  // The id is placed in the URL path as it stands, so it has to pass this check before the address
  // is built.
  if (!project::validate_id(project)) return fail(std::string("'") + std::string(project) + "' is not a project id");
  const auto service = zavava_client::find_service(root);
  if (!service) return fail("the code-graph service is not running for this projects folder");
  // Built on the first call that gets this far and shared by later ones; a failed set-up is kept
  // too, so later calls report the same error.
  static const std::optional<daemon::HttpClient> client =
      daemon::HttpClient::make(std::chrono::milliseconds(1000), std::chrono::milliseconds(60'000), 4u << 20);
  if (!client) return fail("the graph service's client could not be set up");
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = "http://127.0.0.1:" + std::to_string(service->port) + "/v1/projects/" + std::string(project) +
          "/app/generation";
  x.headers = {{"Content-Type", "application/json"}, {"X-ZID-Edada-Token", service->token}};
  x.body = json::write(generation);
  auto answer = client->send(x);
  if (!answer) return fail("the graph service does not answer: " + answer.error().text);
  auto parsed = json::parse(answer->body);
  // The body is parsed before the status is looked at, so a refusal can give its own message. A
  // body without one falls back to its raw text, cut to 200 characters.
  if (answer->status < 200 || answer->status >= 300) {
    std::string message(text::truncate_chars(text::lossy_utf8(answer->body), 200));
    if (parsed && parsed->is_object()) {
      const json::Value* e = parsed->find("error");
      // Both {"error":{"message":"x"}} and {"message":"x"} yield "x".
      const json::Value* o = e && e->is_object() ? e : &*parsed;
      if (const auto* m = o->find("message"); m && m->is_string()) message = m->as_string();
    }
    return fail("HTTP " + std::to_string(answer->status) + ": " + message);
  }
  if (!parsed || !parsed->is_object()) return fail("its answer is not a JSON object");
  return std::move(*parsed);
}

}  // namespace rez::driver
