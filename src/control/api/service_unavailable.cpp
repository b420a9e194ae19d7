/*
 * Turns a failed JSON answer that names a stopped service into a 503 that tells the client which
 * one it is and, where there is one, the action that helps. The layer filters by size, status and
 * content type before it parses; unavailable_service then decides from the status, code and
 * sentence, and mark_service_unavailable rewrites the object. An answer that drops out at one of
 * these steps leaves as it came.
 */
#include "control/api/service_unavailable.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::api {

namespace {

constexpr std::size_t kMaxBody = 262144;

// Null both for a missing member and for one that isn't text; the pointer is into v and lives no
// longer than it.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

// The sentence: `error` as text, else `error.message`.
std::string message_of(const json::Value& body) {
  if (const auto* s = text_member(body, "error")) return *s;
  if (const json::Value* e = body.find("error"); e && e->get_object())
    if (const auto* s = text_member(*e, "message")) return *s;
  return {};
}

std::optional<std::string> code_of(const json::Value& body) {
  if (const auto* s = text_member(body, "code")) return *s;
  if (const json::Value* e = body.find("error"); e && e->get_object())
    if (const auto* s = text_member(*e, "code")) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<UnavailableService> unavailable_service(std::uint16_t status, const json::Value& body) {
  if (!body.get_object()) return std::nullopt;
  const std::string message = message_of(body);
  // Lowered for the searches that ignore case; message keeps its case for the prefixes that must
  // match exactly.
  const std::string lower = text::ascii_lower(message);
  const auto code = code_of(body);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // A 412 is tested for the memory engine alone, and a body with "disabled": true names no
  // service, so it keeps its 412.
  if (status == 412) {
    if (const json::Value* d = body.find("disabled"); d && *d == json::Value(true)) return std::nullopt;
    if (has("memory engine") && has("not running")) return UnavailableService{"memory", false};
    return std::nullopt;
  }
  if (status < 500 || status > 599) return std::nullopt;
  // The code is enough without the sentence. The starting flag is true only for the longer
  // sentence; a body with just the code gets false.
  if ((code && *code == "zavava_unavailable") || message.starts_with("the graph daemon is not running: "))
    return UnavailableService{
        "zavava", message.starts_with("the graph daemon is not running: it is starting; ask again in a few seconds")};
  if (has("rez-zuzaro is not running") || has("agent daemon is not answering") || has("agent daemon is not running"))
    return UnavailableService{"zuzaro", false};
  if (message.starts_with("vault backend unavailable")) return UnavailableService{"vault", false};
  if (has("n8n is not running")) return UnavailableService{"service:n8n", false};
  if (has("supabase stack is not running")) return UnavailableService{"service:supabase", false};
  if (lower.starts_with("docker is not running")) return UnavailableService{"docker", false};
  return std::nullopt;
}

json::Value fix_action(std::string_view service) {
  static const std::pair<std::string_view, std::pair<const char*, const char*>> kFixes[] = {
      {"zavava", {"Start", "/api/zavava/service/start"}},
      {"zuzaro", {"Start", "/api/zuzaro/service/start"}},
      {"memory", {"Start", "/api/services/dodezidov/start"}},
      {"service:n8n", {"Start", "/api/services/n8n/start"}},
      {"service:supabase", {"Start", "/api/services/supabase/start"}},
      {"vault", {"Retry", "/api/vault/backend/recheck"}},
  };
  for (const auto& [key, fix] : kFixes)
    if (key == service) {
      json::Object o;
      o.push_back("label", fix.first);
      o.push_back("method", "POST");
      o.push_back("path", fix.second);
      return o;
    }
  // docker has no row, so its fix is written as null.
  return nullptr;
}

void mark_service_unavailable(json::Value& body, const UnavailableService& s) {
  json::Object* o = body.get_object();
  if (!o) return;
  // Copied before code is overwritten below; a top-level code wins over one inside error.
  std::optional<json::Value> previous;
  if (const json::Value* c = o->find("code"))
    previous = *c;
  else if (const json::Value* e = o->find("error"); e && e->get_object())
    if (const json::Value* c2 = e->find("code")) previous = *c2;
  // A body that is already marked adds no cause, so a second pass keeps the first one.
  if (previous && *previous != json::Value("service_unavailable")) o->set("cause", *previous);
  o->set("code", "service_unavailable");
  o->set("service", s.service);
  o->set("fix", fix_action(s.service));
  if (s.starting) o->set("starting", true);
}

void service_unavailable_layer(http::Response& answer) {
  if (answer.stream || answer.body_bytes().size() > kMaxBody) return;
  if (answer.status != 412 && (answer.status < 500 || answer.status > 599)) return;
  const auto type = answer.headers.get("content-type");
  // A prefix test, so "application/json; charset=utf-8" counts too.
  if (!type || !type->starts_with("application/json")) return;
  auto body = json::parse(answer.body_bytes());
  if (!body) return;
  const auto s = unavailable_service(answer.status, *body);
  if (!s) return;
  mark_service_unavailable(*body, *s);
  answer.status = 503;
  // Dropped so that the rewritten text in body is the only body the answer holds.
  answer.shared_body.reset();
  answer.body = json::write(*body);
}

}  // namespace rez::api
