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
#include "project/project/records.hpp"

namespace rez::project {

// The list without the entry, then with it (sorted by bytes) when enabled.
void switch_entry(std::vector<std::string>& list, std::string_view entry, bool enabled);
// Whether the sweep changes this meta, and the change.
bool memory_flags_on(const Meta& m);
void turn_memory_flags_off(Meta& m);

}  // namespace rez::project
