#pragma once
// Small changes of one part of a project, each journalled: hide or show
// it, move it to another project type, switch a skill or an MCP server on
// or off for its agents, replace its branding; and the sweep that turns the
// memory flags off in every project.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

// "archive" {archived}.
Status set_archived(const std::filesystem::path& root, std::string_view id, bool archived);
// "project_type_set" {projectType}; the type is stored as given.
Status set_type(const std::filesystem::path& root, std::string_view id, std::string_view type_id);
// The `ai.skills` list after the change; "ai_skill_enable" {slug, enabled}.
Result<std::vector<std::string>> ai_skill_enable(const std::filesystem::path& root, std::string_view id,
                                                 std::string_view slug, bool enabled);
// The `ai.mcp` list after the change; "ai_mcp_enable" {id, enabled}.
Result<std::vector<std::string>> ai_mcp_enable(const std::filesystem::path& root, std::string_view id,
                                               std::string_view server, bool enabled);
// The whole branding replaced, after the design-token check;
// "branding_set" {swatches, fonts, assets} (the counts).
Status set_branding(const std::filesystem::path& root, std::string_view id, const Branding& branding);
// Every project whose memory sync is on, or whose automatic memory recalls
// or retains, gets both off, journalled "memory_flags_off"; the number of
// projects changed. The first store or journal failure ends the sweep.
Result<std::size_t> memory_flags_off(const std::filesystem::path& root);

// The list without the entry, then with it (sorted by bytes) when enabled.
void switch_entry(std::vector<std::string>& list, std::string_view entry, bool enabled);
// Whether the sweep changes this meta, and the change.
bool memory_flags_on(const Meta& m);
void turn_memory_flags_off(Meta& m);

}  // namespace rez::project
