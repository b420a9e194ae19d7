/*
 * Reads and writes the n8n secrets in the vault and keeps two caches over them: one of single
 * values, one of the finished variable list for a child process. A lookup tries the environment
 * override, then the value cache, then the vault; child_env builds its list from two such lookups.
 * Each cache has its own mutex, and its content counts only while vault::change_stamp still equals
 * the stamp taken before the read. A successful put clears both.
 */
#include "automations/n8n/secrets.hpp"

#include <chrono>
#include <mutex>

#include "base/text/text.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::n8n_secrets {

namespace {

constexpr std::string_view kService = "n8n";
constexpr auto kFresh = std::chrono::seconds(300);

struct Cached {
  std::string value;
  std::chrono::steady_clock::time_point read;
  std::uint64_t generation = 0;
};
std::mutex g_mu;
std::map<std::string, Cached, std::less<>> g_cache;

}  // namespace

std::optional<std::string> get(std::string_view name) {
  if (auto o = n8n::env_override(name)) return o;
  // Stamp and time are taken before the vault is read, so a change that lands during the read
  // leaves the entry with an older stamp and the next call reads again.
  const std::uint64_t generation = vault::change_stamp();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_cache.find(name); it != g_cache.end() && it->second.generation == generation &&
                                      now - it->second.read < kFresh)
      return it->second.value;
  }
  // The vault is read with g_mu released, so a slow read does not hold up callers whose names are
  // cached.
  auto entry = vault::find_entry(std::nullopt, std::string(kService), std::string(name));
  if (!entry) return std::nullopt;
  auto revealed = vault::reveal_value(*entry);
  if (!revealed) return std::nullopt;
  std::string value(text::trim(*revealed));
  // Absent, unreadable and blank values return before the store below, so a miss is never cached
  // and the next call asks the vault again.
  if (value.empty()) return std::nullopt;
  std::lock_guard lk(g_mu);
  g_cache[std::string(name)] = Cached{value, now, generation};
  return value;
}

Status put(std::string_view name, std::string_view value) {
  vault::remember_secret_value(std::string(value));
  auto stored = vault::put_secret(std::nullopt, std::string(kService), std::string(name), std::string(value));
  if (!stored) return fail(stored.error().message);
  forget_cached();
  return {};
}

std::map<std::string, std::string> entry_ids() {
  std::map<std::string, std::string> out;
  auto listed = vault::list_service_entries(std::nullopt, std::string(kService));
  if (!listed) return out;
  // emplace keeps the first id when a name is listed twice.
  for (const auto& e : *listed) out.emplace(e.name, e.id);
  return out;
}

// The inner scope releases g_mu before forget_child_env takes g_env_mu, so the two locks are never
// held together.
void forget_cached() {
  {
    std::lock_guard lk(g_mu);
    g_cache.clear();
  }
  n8n::forget_child_env();
}

}  // namespace rez::n8n_secrets

namespace rez::n8n {

namespace {

class VaultSecrets final : public N8nSecrets {
 public:
  std::optional<std::string> get(std::string_view name) const override { return n8n_secrets::get(name); }
  Status put(std::string_view name, std::string_view value) const override { return n8n_secrets::put(name, value); }
  std::map<std::string, std::string> entry_ids() const override { return n8n_secrets::entry_ids(); }
  void forget_cached() const override { n8n_secrets::forget_cached(); }
};

struct EnvCache {
  // Tells a cached empty list from a cache that holds nothing.
  bool filled = false;
  std::chrono::steady_clock::time_point at;
  std::uint64_t generation = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
};
std::mutex g_env_mu;
EnvCache g_env;

}  // namespace

const N8nSecrets& vault_secrets() {
  static const VaultSecrets secrets;
  return secrets;
}

std::vector<std::pair<std::string, std::string>> child_env(const N8nSecrets& secrets) {
  const std::uint64_t generation = vault::change_stamp();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(g_env_mu);
    // With an unchanged vault, an empty list built at 0 s is built again from 20 s on, a filled
    // one from 300 s on.
    const auto fresh = g_env.pairs.empty() ? std::chrono::seconds(20) : std::chrono::seconds(300);
    if (g_env.filled && g_env.generation == generation && now - g_env.at < fresh) return g_env.pairs;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  auto agent_key = secrets.get("agent_api_key");
  auto token = secrets.get("mcp_token");
  if (agent_key || token) {
    pairs.emplace_back("N8N_URL", base_url());
    if (agent_key) pairs.emplace_back("N8N_API_KEY", *agent_key);
    if (token) pairs.emplace_back("N8N_MCP_TOKEN", *token);
  }
  std::lock_guard lk(g_env_mu);
  g_env = EnvCache{true, now, generation, pairs};
  return pairs;
}

std::vector<std::pair<std::string, std::string>> child_env() { return child_env(vault_secrets()); }

void forget_child_env() {
  std::lock_guard lk(g_env_mu);
  g_env = EnvCache{};
}

}  // namespace rez::n8n
