#pragma once
// The project summary table of the file browser: a change generation per
// (projects root, project id). A cached summary remembers the generation it
// was computed at and is computed afresh once the generation has moved on;
// writers that change a project outside the record writers (the layout
// upgrade among them) raise it.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace rez::remote_directory {

// Raises the project's generation by one; does nothing while the table is
// switched off.
void bump_generation(const std::filesystem::path& root, std::string_view id);

// The project's generation: 0 until its first raise.
std::uint64_t generation(const std::filesystem::path& root, std::string_view id);

// Switches the table on (the default) or off. Switched off, raises are
// ignored and the generations already kept stay as they are.
void set_enabled(bool on);
bool enabled();

}  // namespace rez::remote_directory
