#pragma once
// File activity marks. Every writer of a project's data reports the write
// here; readers that derive something from that data (the project overview,
// cached task reads) keep the generation they built from and build again
// once it has moved on, so nobody watches the disk to learn of a change.
//
// A mark is keyed by a folder and a name within it, both as the writer
// gives them: most writers report (projects root, project id), the ones that
// know the file report (project folder, file name). Marks live for the
// process and are never removed.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace rez::razud {

// Raises the generation of (folder, name) by one; the first report leaves 1.
void note_file_activity(const std::filesystem::path& folder, std::string_view name);

// The generation of (folder, name): 0 until its first report.
std::uint64_t file_activity(const std::filesystem::path& folder, std::string_view name);

}  // namespace rez::razud
