#pragma once
// MCP servers declared as a local bridge to a remote server (a package
// runner starting mcp-remote or supergateway) reach the agent as the remote
// server itself when the workspace shares MCP servers. Only a bridge read
// with certainty is unwrapped; every doubt keeps the definition as it is.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "seats/materialize/materialize.hpp"

namespace rez::materialize::mcp_share {

// The remote form of a recognised bridge while `shared` is set; otherwise
// an exact copy.
ServerDef to_remote(const ServerDef& d, bool shared);
// Starts with "https://" or "http://" (exact case).
bool is_http_url(std::string_view s);
// "Name: value": the name (ASCII letters, digits, '-' and '_') and the
// trimmed value; none without a colon or with another name.
std::optional<std::pair<std::string, std::string>> parse_header(std::string_view s);
// The definition with the transport, URL and headers given, no command,
// arguments or environment.
ServerDef remote_def(const ServerDef& d, std::string transport, std::string url,
                     std::map<std::string, std::string> headers);

}  // namespace rez::materialize::mcp_share
