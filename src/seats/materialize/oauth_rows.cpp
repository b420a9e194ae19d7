/*
 * Turns connected accounts into catalogue rows, one per product that the provider table knows.
 * Each row points at the program's own API and carries placeholders in its headers, never a vendor
 * token.
 */
#include "providers/mcp_oauth/providers.hpp"
#include "seats/materialize/materialize.hpp"

namespace rez::materialize {

std::vector<ServerDef> oauth_rows(const std::vector<mcp_oauth::Account>& accounts) {
  std::vector<ServerDef> rows;
  for (const auto& a : accounts) {
    const mcp_oauth::McpOauthProvider* provider = mcp_oauth::find_provider(a.provider);
    // An unknown provider or product is skipped without an error.
    if (!provider) continue;
    for (const auto& [product_id, access] : a.products) {
      const mcp_oauth::McpOauthProduct* product = mcp_oauth::find_product(*provider, product_id);
      if (!product) continue;
      ServerDef d;
      d.id = product->entry_id(provider->id);
      d.transport = "http";
      d.url = "${REZ_API}/mcp-remote/" + d.id;
      d.headers = {{"X-REZ-Token", "${REZ_API_TOKEN}"}, {"X-REZ-Actor", "${REZ_ACTOR:-}"}};
      d.builtin = false;
      d.source = "oauth";
      // The row stays listed, with the reason it can't be used.
      if (a.status != "connected")
        d.unavailable = std::string(provider->label) + " needs you to sign in (Settings > AI > MCP)";
      rows.push_back(std::move(d));
    }
  }
  return rows;
}

}  // namespace rez::materialize
