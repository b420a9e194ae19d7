#pragma once
// The Cloudflare AI Gateway `mossgate-gateway` in the person's Cloudflare
// account as a route for model calls: where a provider's calls go through
// it, the headers they carry, and how it stands. Its settings are read
// afresh each time (the environment, else the vault's cloudflare entries).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/acp_gateway/keys.hpp"
#include "base/result/result.hpp"

namespace rez::acp_gateway {

inline constexpr std::string_view kCloudflareGateway = "mossgate-gateway";
// The gateway API's public base, version 1; REZ_AI_GATEWAY_BASE replaces it.
inline constexpr std::string_view kCloudflareGatewayBase = "https://gateway.ai.cloudflare.com/v1";
inline constexpr std::string_view kDefaultApp = "rez-acp";

struct GatewaySettings {
  std::string base;
  std::optional<std::string> account_id, token;
};
// REZ_AI_GATEWAY_BASE, CLOUDFLARE_ACCOUNT_ID and CF_AIG_TOKEN when set and
// not blank; the two ids else from the vault (service cloudflare), unless
// REZ_AI_IGNORE_VAULT is "1".
GatewaySettings cloudflare_settings();

// Who makes a call; empty texts count as absent.
struct GatewayCallInfo {
  std::optional<std::string> project, orchestration, node, session;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct GatewayRoute {
  std::string label;
  std::optional<std::string> url;  // none on the direct route
  std::string provider;            // the gateway that answered, or "direct"
  HeaderList headers;              // in name order
};

// A model gateway as the router holds it.
class GatewayProvider {
 public:
  virtual ~GatewayProvider() = default;
  virtual std::string id() const = 0;
  virtual std::optional<GatewayRoute> route(const ProviderPreset& p, const GatewayCallInfo& info,
                                            std::optional<std::string_view> app) const = 0;
  virtual std::string status() const = 0;
  virtual Result<json::Value, KeyFailure> store_provider_key(const std::string& name, const std::string& value) const = 0;
};

class CloudflareGateway final : public GatewayProvider {
 public:
  explicit CloudflareGateway(GatewaySettings s) : s_(std::move(s)) {}
  static CloudflareGateway load() { return CloudflareGateway(cloudflare_settings()); }
  std::string id() const override { return "cloudflare"; }
  // None without an account.
  std::optional<GatewayRoute> route(const ProviderPreset& p, const GatewayCallInfo& info,
                                    std::optional<std::string_view> app) const override;
  std::string status() const override;
  // Keys of the person's own go to the account's Secrets Store, which this
  // workbench does not reach yet: the refusal says so and nothing is sent.
  Result<json::Value, KeyFailure> store_provider_key(const std::string& name, const std::string& value) const override;
  const GatewaySettings& settings() const { return s_; }

 private:
  GatewaySettings s_;
};

// The compact JSON of the call's metadata: app first, then project,
// orchestration, node and session where given, at most five entries, each
// value cut to 120 characters.
std::string gateway_metadata(const GatewayCallInfo& info, std::optional<std::string_view> app);

// The sentence that refuses a gateway base of plain http to another
// machine (a key or token would travel in the clear); none when it is https
// or loopback.
std::optional<std::string> gateway_base_refusal(const GatewaySettings& s);

}  // namespace rez::acp_gateway
