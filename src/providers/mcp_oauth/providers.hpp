#pragma once
// The connected-account providers (Google Workspace, Microsoft 365): their
// endpoints, scopes and products, and the MCP catalogue row of each product
// switched on for a connected account. A row reaches the vendor only through
// the service's own door (/api/mcp-remote/<row id>), which adds the token:
// no row carries a secret (the rows themselves are written by the seats'
// materializer). Signing in is the sign-in flow's, not this file's.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::mcp_oauth {

struct McpOauthProduct {
  std::string_view id, label, summary, url;
  std::vector<std::string> read_scopes, write_scopes;
  std::vector<std::string_view> services;  // Google Cloud services to enable
  std::optional<std::string_view> note;
  bool legacy = false;
  bool scopes_verified = true;
  bool has_write() const { return !write_scopes.empty(); }
  std::string entry_id(std::string_view provider) const;
};

struct McpOauthProvider {
  std::string_view id, label;
  std::string_view authorize_endpoint, token_endpoint;
  std::optional<std::string_view> revoke_endpoint;
  std::vector<std::string_view> base_scopes;
  std::vector<std::pair<std::string_view, std::string_view>> extra_params;
  std::string_view redirect_host, redirect_note;
  std::vector<McpOauthProduct> products;
  bool needs_secret = false;
  bool needs_tenant = false;
  bool token_per_resource = false;
};

// "google", then "microsoft".
const std::vector<McpOauthProvider>& provider_catalogue();

// One connected account as the sign-in flow keeps it: its provider, its
// status ("saved", "connected" or "needs-reconnect") and the products
// switched on (id -> the person's access choice).
struct Account {
  std::string provider;
  std::string status;
  std::map<std::string, std::string> products;
};

// The provider of an id, exactly as written (letter case counts); none
// for an id the table does not hold.
const McpOauthProvider* find_provider(std::string_view id);
// The product of a provider by id; none when it has no such product.
const McpOauthProduct* find_product(const McpOauthProvider& provider, std::string_view id);

// The scopes a connection asks for: the provider's base scopes, the read
// scopes of every chosen product the provider knows and its write scopes
// when its access is exactly "write"; byte order, no duplicates.
std::vector<std::string> wanted_scopes(const McpOauthProvider& provider,
                                       const std::map<std::string, std::string>& access_by_product);

// The product view: id, label, summary, url, legacy, scopesVerified,
// readScopes, writeScopes, hasWrite, entryId, note.
json::Value product_view(const McpOauthProvider& provider, const McpOauthProduct& product);

// The servers beside the signed-in ones: Microsoft Learn's documentation
// server (HTTP, no sign-in) and the programs the person may add to their
// own server list.
json::Value learn_server();
json::Value local_servers();

}  // namespace rez::mcp_oauth
