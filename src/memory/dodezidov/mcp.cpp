// The engine's own MCP server entered in the MCP servers catalogue, its key
// named by a vault reference so the entry never holds it.
#include "seats/materialize/data_plane.hpp"
#include "memory/dodezidov/dodezidov.hpp"

namespace rez::dodezidov {

Reply register_mcp(const fs::path& root) {
  if (!tenant_key()) return not_configured();
  const std::string url = api_url() + "/mcp/";
  auto stored = materialize::add_data_entry(root, "dodezidov", url, "http",
                                            {{"Authorization", "Bearer ${vault:global/dodezidov/tenant_api_key}"}});
  if (!stored) return error_json(400, stored.error().message);
  json::Object entry;
  entry.push_back("id", stored->id);
  entry.push_back("url", stored->url ? json::Value(*stored->url) : json::Value());
  entry.push_back("transport", stored->transport);
  json::Object o;
  o.push_back("registered", std::move(entry));
  return {200, json::Value(std::move(o))};
}

}  // namespace rez::dodezidov
