/*
 * Finds the address and credentials of the hosted AI service and sends it single JSON requests.
 * resolve_access gathers the address, the service token and the signed-in identity into one value,
 * and request picks the credential from it. Settings come from the environment first, then the
 * vault. Problems found on this side come back as answers marked as refusals, while the service's
 * own errors keep their status with the mark unset, so callers have to look at both.
 */
#include "ai/ai_service/client.hpp"

#include <sodium.h>

#include <chrono>
#include <mutex>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"
#include "store/digest/digest.hpp"
#include "control/errors/errors.hpp"

namespace rez::ai_service {

namespace {

// Hashed with the machine token: the on-behalf-of name of this machine.
constexpr std::string_view kLocalSubjectPrefix = "rez-ai-onbehalf-1:";
// The prefix is part of the hashed text: changing it gives every machine with a token a new
// on-behalf-of name. The length check catches an accidental edit that adds or drops a character.
static_assert(kLocalSubjectPrefix.size() == 18);

std::mutex& subject_lock() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& remembered_subject() {
  static std::optional<std::string> s;
  return s;
}
std::function<std::optional<std::string>()>& identity_source() {
  static std::function<std::optional<std::string>()> f;
  return f;
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

AiAnswer error_answer(std::uint16_t status, std::string_view text) {
  return AiAnswer{status, json::Value(api::error_object(vault::redact_known_values(text))), true};
}

// Only the error text is redacted; the hint goes out as given, so keep it to fixed wording without
// values from the vault.
AiAnswer precondition(std::string error, std::string hint) {
  json::Object o;
  o.push_back("error", vault::redact_known_values(error));
  o.push_back("hint", std::move(hint));
  return AiAnswer{412, json::Value(std::move(o)), true};
}

std::optional<std::string> vault_value(std::string_view name) { return vault_value("ai-service", name); }

std::optional<std::string> vault_value(std::string_view service, std::string_view name) {
  // Only the exact value "1" switches the vault off, and it is checked before the vault is read.
  if (auto ignore = env::raw("REZ_AI_IGNORE_VAULT"); ignore && *ignore == "1") return std::nullopt;
  return vault::setting_value(std::string(service), std::string(name));
}

// A blank environment value counts as unset and falls through to the vault, then to the built-in
// address. The second member names the source that won.
std::pair<std::string, std::string> base_url() {
  auto from_env = acp_gateway::env_nonempty("AI_SERVICE_URL");
  auto from_vault = vault_value("AI_SERVICE_URL");
  if (from_env) return {strip_slashes(*from_env), "env"};
  if (from_vault) return {strip_slashes(*from_vault), "vault"};
  return {std::string(kDefaultServiceUrl), "default"};
}

std::optional<ServiceToken> service_token() {
  auto from_env = acp_gateway::env_nonempty("AI_SERVICE_TOKEN");
  auto from_vault = vault_value("AI_SERVICE_TOKEN");
  if (from_env) return ServiceToken{*from_env, "env"};
  if (from_vault) return ServiceToken{*from_vault, "vault"};
  return std::nullopt;
}

bool has_token() { return service_token().has_value(); }

void set_identity_source(std::function<std::optional<std::string>()> source) { identity_source() = std::move(source); }

std::optional<std::string> subject_of(std::string_view jwt) {
  const auto a = jwt.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  // The second dot is optional: without it, the rest of the text is taken as the payload.
  const auto b = jwt.find('.', a + 1);
  const std::string_view payload = jwt.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  if (sodium_init() < 0) return std::nullopt;
  // Base64 text is longer than the bytes it holds, so a buffer of the encoded length is enough.
  // The 16 characters "eyJzdWIiOiJ1MSJ9" decode to 12 bytes, and the resize below drops the unused
  // tail.
  std::string bytes(payload.size(), '\0');
  std::size_t len = 0;
  // With no end pointer passed, libsodium fails on a stray character instead of stopping there, so
  // a half-decoded payload is not parsed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  bytes.resize(len);
  auto v = json::parse(bytes);
  if (!v) return std::nullopt;
  const json::Value* sub = v->find("sub");
  // A "sub" of another type, such as the number 5, counts as no subject.
  if (!sub || !sub->get_string()) return std::nullopt;
  return *sub->get_string();
}

Identity signed_in_identity() {
  Identity out;
  std::optional<std::string> token;
  // The source runs before the lock is taken, so a slow sign-in look-up does not hold up other
  // threads.
  if (const auto& source = identity_source()) {
    try {
      token = source();
    } catch (...) {
      token.reset();  // a failed sign-in look-up counts as nobody signed in
    }
  }
  // The subject a call acts for goes with the identity: once nobody is
  // signed in, or another identity whose subject does not read is, calls
  // go on behalf of this machine again.
  std::lock_guard lk(subject_lock());
  if (!token) {
    remembered_subject().reset();
    return out;
  }
  // The token is kept even when its subject does not decode, so the call still goes out under the
  // identity.
  out.token = token;
  out.subject = subject_of(*token);
  remembered_subject() = out.subject;
  return out;
}

AiServiceAccess resolve_access() {
  AiServiceAccess a;
  a.base_url = base_url().first;
  a.service_token = service_token();
  Identity who = signed_in_identity();
  a.identity_token = std::move(who.token);
  a.subject = std::move(who.subject);
  return a;
}

std::optional<std::string> hosted_gateway_mismatch(std::string_view base) {
  // Only the built-in address is tied to the Cloudflare gateway. Trailing slashes are dropped
  // first, so the same address written with one still matches.
  if (strip_slashes(std::string(base)) != kDefaultServiceUrl) return std::nullopt;
  const std::string active = ai_gateway::active_gateway();
  if (active == "cloudflare") return std::nullopt;
  if (active == "direct") return std::string("direct");
  // Any active id other than "cloudflare" and "direct" is reported as "builtin".
  return std::string("builtin");
}

std::string on_behalf_of(const AiServiceAccess& access) {
  if (access.subject) return *access.subject;
  auto machine = secrets_json::lookup("MACHINE_TOKEN");
  if (!machine || machine->empty()) return "rez-local:anonymous";
  // The machine token itself is not sent, only the first 16 hex digits (64 bits) of its prefixed
  // hash. The same token gives the same name on every call.
  const std::string hex = store::digest::sha256_hex(std::string(kLocalSubjectPrefix) + *machine);
  return "rez-local:" + hex.substr(0, 16);
}

AiAnswer request(const AiServiceAccess& access, std::string_view method, std::string_view path,
                 const std::optional<json::Value>& body) {
  // Checked before the credentials, so a wrong gateway is reported even when no token is
  // configured.
  if (auto gateway = hosted_gateway_mismatch(access.base_url))
    return precondition("The AI section runs on the hosted mossgate service, which belongs to the Cloudflare AI "
                        "gateway; the active gateway is '" + *gateway + "'",
                        "Choose the Cloudflare implementation in Settings → Providers, or point AI_SERVICE_URL at a "
                        "service of your own. Nothing was sent.");
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = access.base_url + std::string(path);
  // The identity wins when both credentials are present. The next branch turns away a call with
  // neither, which is why the last one can dereference service_token unchecked.
  if (access.identity_token) {
    x.headers.emplace_back("Authorization", "Bearer " + *access.identity_token);
  } else if (!access.service_token) {
    return precondition("The AI service token is not configured",
                        "Add AI_SERVICE_TOKEN in Settings → Secrets (vault, service \"ai-service\"), or sign in, or set "
                        "it as an environment variable for a headless seat.");
  } else {
    x.headers.emplace_back("Authorization", "Bearer " + access.service_token->token);
    x.headers.emplace_back("X-Mossgate-On-Behalf-Of", on_behalf_of(access));
  }
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(15), std::size_t{16} << 20,
                                         daemon::TlsSettings{});
  if (!client) return error_answer(500, "the HTTP client could not be built");
  auto answer = client->environment_proxy().send(x);
  if (!answer) return error_answer(502, "could not reach the AI service: " + answer.error().text);
  AiAnswer out;
  // A status outside 100 to 999 becomes 502, which also keeps the narrowing cast from wrapping.
  out.status = answer->status >= 100 && answer->status <= 999 ? static_cast<std::uint16_t>(answer->status) : 502;
  // A body that is empty or not JSON leaves the default value in place; the status still reaches
  // the caller.
  if (auto v = json::parse(answer->body); v && !answer->body.empty()) out.body = std::move(*v);
  return out;
}

std::string path_segment(std::string_view text) {
  return text::percent_encode(text);
}

// The query is appended as it stands, so the caller must have percent-encoded it.
std::string with_query(std::string_view path, const std::optional<std::string>& query) {
  if (!query || query->empty()) return std::string(path);
  return std::string(path) + "?" + *query;
}

LogsPage gateway_logs(std::uint32_t page, std::uint32_t per_page) {
  const AiAnswer a = request(resolve_access(), "GET",
                             "/v1/admin/logs?page=" + std::to_string(page) + "&perPage=" + std::to_string(per_page));
  auto reason = [&] {
    const json::Value* e = a.body.find("error");
    return e && e->get_string() ? *e->get_string() : std::string("no reason given");
  };
  // Refusals are told apart first because they also carry an error status: a missing token reads
  // "could not be read (412)", not as something the service answered.
  if (a.refusal)
    return {std::nullopt,
            vault::redact_known_values("the gateway logs could not be read (" + std::to_string(a.status) + "): " + reason())};
  if (a.status < 200 || a.status > 299)
    return {std::nullopt, vault::redact_known_values("the AI service answered " + std::to_string(a.status) +
                                                     " for the gateway logs: " + reason())};
  return {a.body, {}};
}

}  // namespace rez::ai_service
