#pragma once
// The steps of registering the person's own OAuth client at the vendor, with
// the values they saved so far (tenant, project, products) filled in.
#include "base/json/value.hpp"

namespace rez::mcp_oauth {

struct McpOauthProvider;
struct Connection;

// {steps:[{title, commands?, fields?:[{name, value}], note?}], scopes}: the
// Google guide for "google", the Microsoft guide for any other provider.
json::Value setup_guide(const McpOauthProvider& provider, const Connection& c);

}  // namespace rez::mcp_oauth
