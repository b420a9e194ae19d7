#pragma once
// The managed n8n engine: kivd runs its own n8n on the loopback interface
// (managed, the default) or uses one somebody else runs (attach,
// REZ_N8N_MANAGED=0). Where it is, whether it answers, its start with its
// own data folder and a grant of its own (never the machine token), the
// wait for it, its status, and its stop with the service. Blocking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::n8n_engine {

// The grant the engine's workflows call the control plane with: minted at
// each start, revoked at each stop. Filled by the composition; unset, the
// engine starts with an empty REZ_API_TOKEN.
struct Grant {
  std::string id;
  std::string token;
};
struct GrantSource {
  std::function<Result<Grant>()> mint;
  std::function<void(const std::string& id)> revoke;
};
void set_grant_source(GrantSource source);

// REZ_N8N_BIN, else "n8n", resolved on the user's fresh PATH.
std::string program();
// The command line answers --version with status 0.
bool cli_present();
// GET <base>/healthz answers 2xx {"status": "ok"} (2 s to connect, 10 s in all).
bool healthy();
// The port text of the base address (after its last ':') and its number
// (5678 when it does not read as one).
std::pair<std::string, std::uint16_t> port_of(const std::string& base);
// The environment laid over the engine's inherited (secret-free) one.
std::vector<std::pair<std::string, std::string>> engine_env(const std::string& port_text, const std::string& token);

// Healthy already, or started and healthy within 30 s; the sentence else.
Status ensure();
// {reachable, base, managed, binFound, ownedByThisProcess}.
json::Value status();
// This process holds a managed n8n it started.
bool owned_by_this_process();
// Ends the managed engine's process group and revokes its grant.
void stop();
// The engine's grant token while this process runs it; empty otherwise.
std::string engine_token();

// ---- the MCP HTTP sidecar: tools/mcp/server.mjs in its HTTP mode on a
// loopback port, for n8n's MCP Client Tool node; it answers only callers
// that bear its grant.
// REZ_MCP_HTTP_PORT, else 7420.
std::uint16_t mcp_http_port();
bool mcp_http_healthy();
// {reachable, port, ownedByThisProcess}.
json::Value mcp_http_status();
// Answering already, or started and answering within 10 s; the sentence else.
Result<json::Value> ensure_mcp_http(const std::optional<std::filesystem::path>& folder);
void stop_mcp_http();

// Hands the start, the command-line check and the ownership to the n8n client.
void install();

}  // namespace rez::n8n_engine
