#pragma once
// The model providers agents reach through ACP adapters, their keys in the
// vault (service acp, the provider's id as name), and the test of a key
// against the provider.
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::acp_gateway {

struct ProviderPreset {
  std::string_view id, label, gateway_slug, default_host, path;
  std::vector<std::string_view> adapters;
};

const std::vector<ProviderPreset>& providers();
const ProviderPreset* provider_preset(std::string_view id);

// REZ_ACP_<ID>_BASE (scheme, host and port: https, or http to loopback),
// else the provider's own host; the fixed path follows.
std::string api_base(const ProviderPreset& p);
// The sentence that refuses to send the provider's key when its
// REZ_ACP_<ID>_BASE is set but is neither https nor http to this machine
// (nor scheme, host and port alone); none when it is unset or usable.
std::optional<std::string> base_setting_refusal(const ProviderPreset& p);

// A variable set, valid UTF-8 and not blank: its trimmed text.
std::optional<std::string> env_nonempty(const char* name);

struct KeyFailure {
  unsigned status;
  std::string sentence;
};

struct KeyChoice {
  std::optional<vault::VaultEntry> entry;
  std::string state;  // missing, placeholder, set
};
KeyChoice key_state(const ProviderPreset& p);

json::Value keys_report();
Result<json::Value, KeyFailure> store_key(const ProviderPreset& p, const std::string& key);
Result<json::Value, KeyFailure> remove_key(const ProviderPreset& p);
Result<json::Value, KeyFailure> test_key(const ProviderPreset& p);
// The account a key test's answer names: the first of the headers
// anthropic-organization-id and openai-organization (names in lower case)
// whose value is printable ASCII, else null.
json::Value key_test_account(const std::vector<std::pair<std::string, std::string>>& headers);
// The model ids of a provider's model list (data, else models), at most 20.
std::vector<std::string> model_names(const json::Value& answer);
// The key's own checks before it is stored: none, or the 400 sentence.
std::optional<std::string> key_problem(std::string_view trimmed);

}  // namespace rez::acp_gateway
