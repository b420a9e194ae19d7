#pragma once
// The one answer for "a local service this route needs is not running":
// a failed JSON answer (412, or 500 to 599) whose sentence or code names a
// stopped service is sent as 503 with `code` "service_unavailable", the
// earlier code as `cause`, the `service` key and the `fix` action that
// starts it (or retries); the sentence in `error` is never changed.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "net/http/http.hpp"

namespace rez::api {

struct UnavailableService {
  std::string service;  // "zavava", "zuzaro", "vault", "service:n8n", "service:supabase", "docker", "memory"
  bool starting = false;
  bool operator==(const UnavailableService&) const = default;
};

// The stopped service a failed answer names, or none.
std::optional<UnavailableService> unavailable_service(std::uint16_t status, const json::Value& body);
// The button of a service key: {label, method, path}, or null (docker).
json::Value fix_action(std::string_view service);
// The body rewritten into the service-unavailable form (objects only).
void mark_service_unavailable(json::Value& body, const UnavailableService& s);
// The answer layer: a JSON answer of at most 256 KiB with status 412 or
// 500 to 599 that names a stopped service becomes the 503 above.
void service_unavailable_layer(http::Response& answer);

}  // namespace rez::api
