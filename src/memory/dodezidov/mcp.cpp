// The engine's own MCP server entered in the MCP servers catalogue, its key
// named by a vault reference so the entry never holds it.
#include <mutex>
#include <shared_mutex>

#include "memory/dodezidov/dodezidov.hpp"

namespace rez::dodezidov {

namespace {

std::shared_mutex g_mcp_writer_lock;
McpEntryWriter g_mcp_writer;

}  // namespace

void set_mcp_entry_writer(McpEntryWriter writer) {
  std::unique_lock lock(g_mcp_writer_lock);
  g_mcp_writer = std::move(writer);
}

Reply register_mcp(const fs::path& root) {
  if (!tenant_key()) return not_configured();
  McpEntryWriter writer;
  {
    std::shared_lock lock(g_mcp_writer_lock);
    writer = g_mcp_writer;
  }
  if (!writer) return error_json(503, "the MCP servers catalogue is not installed in this process");
  const std::string url = api_url() + "/mcp/";
  auto stored = writer(root, "dodezidov", url, "http",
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
