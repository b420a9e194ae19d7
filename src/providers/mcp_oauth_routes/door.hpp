#pragma once
// The MCP door: GET, POST and DELETE /api/mcp-remote/<provider>-<product>
// carried to the product's server with the access token this service
// keeps (refreshed once per token key at a time, on an awaitable lock),
// refusing a change the connection does not allow, adding the
// untrusted-content note to initialize and remembering the tools' hints.
#include <optional>
#include <string>

#include "base/result/result.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "providers/mcp_oauth_routes/access.hpp"

namespace rez::daemon {
class HttpClient;
}

namespace rez::mcp_oauth {

struct McpOauthProvider;
struct McpOauthProduct;

// An access token for the provider's product: the cached one while it has
// more than a minute left and is not `stale` (the one a server just
// refused), else one refresh under the token key's lock, which a second
// caller waits on and then takes the fresh token from the cache.
api::Async<Result<std::string, AccountError>> access_token(const McpOauthProvider& p, std::string product,
                                                           std::optional<std::string> stale);

using EntryId = api::Param<"entry">;
api::Async<http::Response> remote_door(api::Context& cx, const EntryId& entry);

// A tools/list answer's hints merged into the entry's table.
void merge_tool_hints(const std::string& entry, std::string_view body, bool event_stream);
// The door's shared client; none when libcurl cannot start.
const daemon::HttpClient* door_client();

// The provider and product of an entry id split at its first '-'.
struct Entry {
  const McpOauthProvider* provider = nullptr;
  const McpOauthProduct* product = nullptr;
};
std::optional<Entry> parse_entry(std::string_view id);

}  // namespace rez::mcp_oauth
