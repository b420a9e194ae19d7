#pragma once
// The connection between the service and an n8n engine: its status (never
// a secret value), the one-press connect that makes the owner, the API
// keys, MCP access and token and registers n8n's MCP server for agents, and
// the hooks through which the managed engine and the MCP server catalogue
// (both above this module) are reached.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automations/n8n/client.hpp"

namespace rez::n8n {

// ---- the managed engine, as the engine module fills it in
struct EngineHooks {
  // Starts the managed engine and waits until it answers; its sentence.
  std::function<Status()> start_managed;
  // The n8n command line answers --version.
  std::function<bool()> cli_present;
  // This process holds a managed n8n it started.
  std::function<bool()> owned_by_this_process;
};
void set_engine_hooks(EngineHooks hooks);
// True unless REZ_N8N_MANAGED is exactly "0".
bool managed();
// REZ_N8N_HOME, else ~/.local/share/rez-n8n.
std::filesystem::path home();
Status start_managed();
bool cli_present();
bool owned_by_this_process();

// ---- the MCP server catalogue, as the composition fills it in
struct McpEntry {
  std::string id;
  std::string catalogue;  // "data" for the projects root's own list
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};
struct McpCatalogue {
  std::function<std::vector<McpEntry>(const std::filesystem::path& projects_root)> load;
  // Writes an http entry into the projects root's own list.
  std::function<Status(const std::filesystem::path& projects_root, const McpEntry& entry)> write;
};
void set_mcp_catalogue(McpCatalogue catalogue);

// {"Authorization": "Bearer ${N8N_MCP_TOKEN:-}"}: the token itself never
// goes into the catalogue.
std::map<std::string, std::string> mcp_server_headers();
bool mcp_server_registered(const std::filesystem::path& projects_root);

struct ConnectStep {
  std::string id, state, detail;
};
void register_mcp_server(const std::filesystem::path& projects_root, const std::string& base,
                         std::vector<ConnectStep>& steps);
// At start: the vault's address adopted, the registration refreshed when a
// key and token are held, the agents' environment warmed.
void startup_register(const std::filesystem::path& projects_root);

// The connection status document.
json::Value status(const std::filesystem::path& projects_root, const N8nSecrets& secrets);

// The owner password: 28 characters of a 57-letter alphabet, drawn by
// rejection (no modulo bias), with a digit, an upper- and a lower-case letter.
N8nResult<std::string> owner_password();

// {connected, steps, needs, status}; fails only when n8n cannot be reached.
N8nResult<json::Value> connect(const std::filesystem::path& projects_root, const N8nSecrets& secrets, bool start);

// The scopes of the service's own key and of the agents' (no deletes).
const std::vector<std::string>& service_scopes();
std::vector<std::string> agent_scopes();

// The built-in owner address: REZ_N8N_OWNER_EMAIL, else owner@n8n.rez.local.
std::string default_owner_email();

}  // namespace rez::n8n
