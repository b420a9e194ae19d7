#pragma once
// The vault entries of service "n8n" as the n8n code reads and writes them:
// environment overrides first, vault reads cached for 300 s while the vault
// stays unchanged, every write a global entry whose value the log hides.
// Also the n8n variables an agent's child process gets.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automations/n8n/client.hpp"

namespace rez::n8n_secrets {

std::optional<std::string> get(std::string_view name);
Status put(std::string_view name, std::string_view value);
std::map<std::string, std::string> entry_ids();
void forget_cached();

}  // namespace rez::n8n_secrets

namespace rez::n8n {

// The process's vault-backed N8nSecrets.
const N8nSecrets& vault_secrets();

// N8N_URL, N8N_API_KEY (the agents' narrower key, never the service's own)
// and N8N_MCP_TOKEN for an agent's process; nothing when neither the
// agents' key nor the token is held. Cached 300 s (20 s when empty) while
// the vault stays unchanged.
std::vector<std::pair<std::string, std::string>> child_env(const N8nSecrets& secrets);
std::vector<std::pair<std::string, std::string>> child_env();
void forget_child_env();

}  // namespace rez::n8n
