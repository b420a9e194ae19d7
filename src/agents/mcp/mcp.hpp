#pragma once
// MCP server ids as projects and seats name them.
#include <string_view>

#include "base/result/result.hpp"

namespace rez::mcp {

// 1 to 64 characters of a-z, 0-9, '-' and '_', the first a letter or digit;
// else "'<id>' is not a usable MCP server id. ...".
Status validate_server_id(std::string_view id);

}  // namespace rez::mcp
