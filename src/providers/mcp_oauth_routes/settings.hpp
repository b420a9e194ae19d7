#pragma once
// A provider's settings saved (the client id, its secret to the vault, the
// tenant or project, the products chosen) and a connection forgotten.
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth_routes/access.hpp"

namespace rez::mcp_oauth {

// The checks of a PUT body in their order, then the secret and the record;
// the first refusal changes nothing after it.
Result<Connection, AccountError> save_settings(const McpOauthProvider& p, const json::Object& body);

// Revokes the refresh token where the provider has an endpoint for it,
// deletes both secrets and the record; what the person is told.
Result<std::string, AccountError> forget_connection(const McpOauthProvider& p);

// The text of a member that is a JSON string, trimmed; none when it is
// missing, not a string or blank.
std::optional<std::string> trimmed_text(const json::Object& o, std::string_view key);
// At most 200 bytes, no white space, no control character.
bool one_word_client_id(std::string_view id);

}  // namespace rez::mcp_oauth
