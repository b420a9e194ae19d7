#pragma once
// The connected accounts as they are kept: mcp-oauth.json in the
// configuration folder (REZ_MCP_OAUTH_FILE stands in for it), 0600, written
// whole, one connection per provider. No token or secret is part of it: the
// vault keeps those. Every change takes the file's one lock for its whole
// read, change and write.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::mcp_oauth {

struct McpOauthProvider;

struct ProductChoice {
  std::string access;  // "write" takes the product's write scopes too
  std::vector<std::string> scopes;
  bool operator==(const ProductChoice&) const = default;
  static const json::Record<ProductChoice>& json_record();
};

// One connected account; `id` is its provider's id. Not the SSH connection.
struct Connection {
  std::string id;
  std::string client_id;
  std::optional<std::string> tenant, project, account;
  std::map<std::string, ProductChoice> products;
  std::string status = "saved";  // "saved", "connected" or "needs-reconnect"
  std::optional<std::string> status_note;
  std::vector<std::string> granted_scopes;
  std::uint64_t created_at = 0, updated_at = 0;
  std::optional<std::uint64_t> connected_at, last_used_at;
  std::optional<std::string> last_used_product;
  bool stand_in = false;
  bool operator==(const Connection&) const = default;
  // The products as access by id.
  std::map<std::string, std::string> access_by_product() const;
  static const json::Record<Connection>& json_record();
};

struct ConnectionsFile {
  std::uint32_t version = 1;
  std::vector<Connection> connections;
  static const json::Record<ConnectionsFile>& json_record();
};

// REZ_MCP_OAUTH_FILE when set, else mcp-oauth.json in the configuration folder.
std::filesystem::path record_path();
// The connections in file order; a missing, unreadable or damaged file
// reads as none.
std::vector<Connection> load_connections();
std::optional<Connection> find_connection(const std::string& id);
// The removed connection; none when no connection has the id (the file is
// then not touched); the writer's sentence when it cannot be written.
Result<std::optional<Connection>> remove_connection(const std::string& id);

// What a save of a provider's settings changes; an absent member leaves the
// connection's value as it is.
struct ConnectionUpdate {
  std::string id;
  std::optional<std::string> client_id, tenant, project;
  std::optional<std::map<std::string, std::string>> products;  // id -> access
};
// Creates the connection ("saved") or changes it: another client id sends a
// signed-in connection back to "saved" with no granted scopes; a product
// whose access is unchanged keeps its granted scopes.
Result<Connection> upsert_connection(const ConnectionUpdate& update);
// A finished sign-in: "connected", the granted scopes (when any) and the
// account (when given), each product's scopes from the catalogue.
// "the connection was removed while you signed in" when it is gone.
Result<Connection> complete_sign_in(const std::string& id, const std::vector<std::string>& granted,
                                    const std::optional<std::string>& account, const McpOauthProvider& provider);
// The provider refused the connection's refresh token.
void mark_needs_reconnect(const std::string& id, const std::string& note);
void mark_used(const std::string& id, const std::string& product);

}  // namespace rez::mcp_oauth
