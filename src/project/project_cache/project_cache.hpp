#pragma once
// What the project caches check before they reuse something read from a
// project's files: the write counters every writer of project files raises,
// and a fingerprint of the files' metadata that catches what other programs
// write.
//
// The write counters are the file-activity marks (storedb/razud): one
// process-wide table from (folder, name) to a count, in practice the
// projects root and a project id. Every writer that notes file activity
// raises them, and bump_write is the same raise. The store generation that
// the caches also compare is the change tracker's
// (change_tracker::store_generation).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace rez::project_cache {

// Adds one to the write count of (folder, name); the first bump leaves 1.
void bump_write(const std::filesystem::path& folder, std::string_view name);

// The write count of (folder, name): 0 until its first bump. Counts only
// grow while the process runs.
std::uint64_t write_count(const std::filesystem::path& folder, std::string_view name);

// A 64-bit hash of the presence, size and modification time of the named
// files of a project (names relative to its folder, hashed in list order;
// fingerprint::of_paths_compact gives the bytes). A project in the split
// layout (its folder holds rez.json) has each name first moved to its
// split-layout place (layout_v2::legacy_path). 0 while the projects live in
// the shared database, and for a project id that is not valid.
std::uint64_t files_fingerprint(const std::filesystem::path& root, std::string_view project_id,
                                std::span<const std::string_view> names);
std::uint64_t files_fingerprint(const std::filesystem::path& root, std::string_view project_id,
                                std::span<const std::string> names);

}  // namespace rez::project_cache
