#pragma once
// Where a project's agent set-up comes from: every skill and MCP server an
// agent started in the project can see, with its origin and the places that
// were looked at, and which materialized files belong to one agent and
// whether they still hold what was written. Read-only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::provenance {

namespace fs = std::filesystem;

// {items, roots} of the skills, or the project's loading failure.
Result<json::Value> skills(const fs::path& root, std::string_view project_id);
// {items, roots} of the MCP servers, or the project's loading failure.
Result<json::Value> mcp(const fs::path& root, std::string_view project_id);
// The agent's materialized files; none when it has not materialized in
// the project; the project's loading failure ("no such project: <id>")
// first. The name is checked by the caller.
Result<std::optional<json::Value>> agent(const fs::path& root, std::string_view project_id, std::string_view agent_name);

// (text, size) of a regular file that is not a link, read without blocking.
std::optional<std::pair<std::string, std::uint64_t>> read_text_file(const fs::path& path);
// (folder name, SKILL.md path) of every plain sub-folder holding a SKILL.md.
std::vector<std::pair<std::string, fs::path>> skill_dirs(const fs::path& folder);
std::string skill_display_name(std::string_view text, std::string_view fallback);
std::vector<std::string> mcp_server_names(const fs::path& file);
// Rows of an mcpServers object, sorted by name; never a header or env value.
std::vector<json::Value> mcp_rows(const json::Value& servers, std::string_view origin, const fs::path& file);
std::optional<std::string> manifest_skill_slug(std::string_view path);

}  // namespace rez::provenance
