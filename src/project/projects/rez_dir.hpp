#pragma once
// The working folder of a side call for a project: <root>/<id>/.rez/ask,
// absolute, holding an mcp.json that names no MCP server.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result/result.hpp"

namespace rez::projects {

// The configuration that names no server: 23 bytes.
inline constexpr std::string_view kEmptyMcpConfig = "{\n  \"mcpServers\": {}\n}\n";

// (the folder, its mcp.json) made afresh; or the project id's sentence,
// "cwd: {}", "create {}: {}" or "write {}: {}".
Result<std::pair<std::filesystem::path, std::filesystem::path>> rez_dir_of(
    const std::filesystem::path& root, std::string_view id);

}  // namespace rez::projects
