/*
 * Checks an MCP server id byte by byte, stopping at the first byte that breaks the rule.
 */
#include "agents/mcp/mcp.hpp"

#include <string>

namespace rez::mcp {

Status validate_server_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // '-' and '_' count only after the first byte: "a-b" passes, "-ab" does not.
    ok = alnum || (i > 0 && (c == '-' || c == '_'));
  }
  if (ok) return {};
  return fail("'" + std::string(id) +
              "' is not a usable MCP server id. Lowercase letters, digits, '-' and '_', starting with a letter or "
              "digit, up to 64 characters.");
}

}  // namespace rez::mcp
