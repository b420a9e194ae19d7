#pragma once
// The configuration folder the service runs a library's Storybook with:
// `.rez/storybook` inside the library, the library's own main reused whole
// plus the MCP add-on agents use; the library's `.storybook` is only read.
#include <filesystem>

#include "base/result/result.hpp"

namespace rez::storybook_service {

inline constexpr const char* kMcpAddon = "@storybook/addon-mcp";
inline constexpr const char* kMcpAddonVersion = "10.6.5";

Result<std::filesystem::path> prepare_config(const std::filesystem::path& library);

}  // namespace rez::storybook_service
