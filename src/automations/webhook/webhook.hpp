#pragma once
// The webhook trigger: a sender posts to an automation's address with its
// secret (or a Standard Webhooks signature over the call) and the body
// becomes the run's payload. The process-wide registry holds the listening
// automations the engine armed, the delivery ids heard lately and the
// refusals of the last minute; the secrets live in the vault.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automations/documents.hpp"
#include "automations/trigger_sources/sources.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::http {
class Headers;
}

namespace rez::webhook {

inline constexpr std::size_t kBodyLimit = 65'536;
inline constexpr std::size_t kPayloadLimit = 75'776;
inline constexpr std::string_view kSecretPrefix = "whsec_";

// Where the secrets are kept: the vault (service "automations", name
// "webhook:<id>") in the service, something of a test's own in its tests.
struct SecretStore {
  std::function<std::optional<std::string>(std::string_view id)> reveal;
  std::function<bool(std::string_view id)> exists;
  std::function<Status(std::string_view id, const std::string& secret)> store;
  std::function<void(std::string_view id)> remove;
};
// The vault's, with a short-lived cache of revealed values (dropped for an
// id whose secret is stored or removed here).
SecretStore vault_secrets();
// "automations/webhook:<id>": the entry's name as a person is shown it.
std::string entry_name(std::string_view id);

struct Listening {
  bool signed_mode = false;
  bool allow_remote = false;
  trigger_sources::EngineHandle sender;
  std::uint64_t delivered = 0;
  std::optional<std::int64_t> last_delivery_ms;
};

class Registry {
 public:
  explicit Registry(SecretStore secrets) : secrets_(std::move(secrets)) {}
  const SecretStore& secrets() const { return secrets_; }
  // Listens for the automation (replacing an earlier arming); "this is not
  // a webhook trigger" for any other.
  Status arm(const automations::AutomationEntry& automation, trigger_sources::EngineHandle sender);
  void disarm(std::string_view id);
  bool is_listening(std::string_view id) const;
  std::optional<Listening> listening(std::string_view id) const;
  // The sentence of a listening webhook without a secret.
  std::optional<std::string> problem(std::string_view id) const;
  // Whether the delivery key was heard in the last 600 s; a new one is
  // remembered (1,000 at most an automation).
  bool seen_delivery(std::string_view id, std::string_view key, std::int64_t now_ms);
  std::size_t count_refusals(std::string_view id, std::int64_t now_ms);
  void record_refusal(std::string_view id, std::int64_t now_ms);
  // The accepted call counted; the sender of a listening automation.
  trigger_sources::EngineHandle hand_off(std::string_view id, std::int64_t now_ms);

 private:
  SecretStore secrets_;
  mutable std::mutex listen_mu_;
  std::map<std::string, Listening, std::less<>> listening_;
  std::mutex delivery_mu_;
  std::map<std::string, std::deque<std::pair<std::string, std::int64_t>>, std::less<>> deliveries_;
  std::mutex refusal_mu_;
  std::map<std::string, std::deque<std::int64_t>, std::less<>> refusals_;
};
// The process-wide registry over the vault.
Registry& global();

// ---- the proof of a call

// A header's first value: trimmed, none when empty or holding a byte other
// than tab and visible ASCII.
std::optional<std::string> header_text(const http::Headers& headers, std::string_view name);
// The caller's delivery id: webhook-id, x-delivery-id, x-github-delivery or
// idempotency-key, its first 200 characters.
std::optional<std::string> delivery_key(const http::Headers& headers);
using Query = std::vector<std::pair<std::string, std::string>>;
// The reason a call is refused, or none when it proved the secret.
std::optional<std::string> unsigned_proof(const http::Headers& headers, const Query& query, std::string_view secret);
std::optional<std::string> signed_proof(const http::Headers& headers, std::string_view body, std::int64_t now_s,
                                        std::string_view secret);
bool verify_signature(std::string_view secret, std::string_view id, std::int64_t timestamp, std::string_view body,
                      std::string_view signature_header);
// Standard Base64 with canonical padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);
// The prefix and the Base64 of 32 random bytes: 50 characters.
std::string new_secret();

// The run's payload document: the delivery id, when, the body (parsed when
// it is JSON), a few harmless headers and the query, at most 75,776 bytes.
json::Value build_payload(const http::Headers& headers, const Query& query, std::string_view body,
                          const std::optional<std::string>& delivery, bool via_remote, std::int64_t now_ms);

// ---- the call

struct Answer {
  std::uint16_t status = 200;
  json::Value body;
};
Answer handle_call(Registry& registry, const automations::Store& store, std::string_view id, bool via_remote,
                   const http::Headers& headers, const Query& query, std::string_view body, std::int64_t now_ms);

// The secret made (or, with rotate, made again) and the description.
Answer make_secret(Registry& registry, const automations::Store& store, std::string_view id, bool rotate);
Answer describe(Registry& registry, const automations::Store& store, std::string_view id);
// A deleted automation's secret removed (a webhook's, or an unreadable
// document's).
void forget_secret(std::string_view id, const std::optional<json::Value>& document);

// The trigger source "webhook": arming and disarming in the registry.
void register_kind();

}  // namespace rez::webhook
