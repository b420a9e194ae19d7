#pragma once
// The client of the hosted AI service: where it is (AI_SERVICE_URL, else
// the vault, else the built-in address), which credential a call carries
// (the signed-in identity, else the service token with the caller it acts
// for), and one request whose status and JSON body come back unchanged.
// Every call blocks: run it on the blocking pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"

namespace rez::ai_service {

inline constexpr std::string_view kDefaultServiceUrl = "https://ai.mossgate.dev";
inline constexpr std::string_view kGatewayId = "mossgate-gateway";

struct ServiceToken {
  std::string token;
  std::string source;  // "env" or "vault"
};

struct AiServiceAccess {
  std::string base_url;
  std::optional<ServiceToken> service_token;
  std::optional<std::string> identity_token;
  std::optional<std::string> subject;
};

// A status with a JSON body: the service's answer, or a refusal made here
// (412: something to fix on this machine; 502: the service did not answer).
struct AiAnswer {
  std::uint16_t status = 200;
  json::Value body;
  bool refusal = false;
};

// {"error": text} with every known vault value hidden.
AiAnswer error_answer(std::uint16_t status, std::string_view text);
// {"error", "hint"}, a refusal with status 412.
AiAnswer precondition(std::string error, std::string hint);

std::pair<std::string, std::string> base_url();  // (address, source)
std::optional<ServiceToken> service_token();
bool has_token();
// The trimmed, non-empty value of the entry under service "ai-service".
std::optional<std::string> vault_value(std::string_view name);
// The same for an entry of another vault service (trimmed, blank is none;
// none at all under REZ_AI_IGNORE_VAULT=1).
std::optional<std::string> vault_value(std::string_view service, std::string_view name);

struct Identity {
  std::optional<std::string> token;
  std::optional<std::string> subject;
};
// Asked afresh on every call; the subject is the token's `sub`, and none
// once the identity has ended (its subject is not kept beyond it).
Identity signed_in_identity();
// Where the signed-in identity's token comes from (the cloud sign-in of
// this machine); none until it is set, which counts as nobody signed in.
void set_identity_source(std::function<std::optional<std::string>()> source);
// The `sub` of a JWT's payload, when it decodes.
std::optional<std::string> subject_of(std::string_view jwt);

AiServiceAccess resolve_access();
// The active gateway's id when the built-in hosted service cannot be used
// with it; none otherwise (and for an address of one's own).
std::optional<std::string> hosted_gateway_mismatch(std::string_view base);
// The X-Mossgate-On-Behalf-Of value for a service-token call.
std::string on_behalf_of(const AiServiceAccess& access);
AiAnswer request(const AiServiceAccess& access, std::string_view method, std::string_view path,
                 const std::optional<json::Value>& body = std::nullopt);

std::string path_segment(std::string_view text);
std::string with_query(std::string_view path, const std::optional<std::string>& query);

// One page of the hosted gateway's logs, or the sentence why not.
struct LogsPage {
  std::optional<json::Value> body;
  std::string error;
};
LogsPage gateway_logs(std::uint32_t page, std::uint32_t per_page);

}  // namespace rez::ai_service
