#pragma once
// The spots still waiting for the person across the projects (the window's
// Inbox): every open project's .mdx files and MDX artifacts, read within
// fixed bounds (6 folder levels, 4000 entries a walk, no link followed, the
// usual build and tool folders left out, files of at most 2 MiB, 50 items a
// project, no further project once 200 items are listed), with the folder
// walks kept 30 seconds and the spots of a file kept while its time and
// size stay.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::mdx_answers {

inline constexpr std::size_t kWalkDepth = 6;
inline constexpr std::size_t kWalkEntries = 4000;
inline constexpr std::size_t kItemsPerProject = 50;
inline constexpr std::size_t kItemsInAll = 200;
inline constexpr std::size_t kWalkCacheFolders = 500;
inline constexpr std::size_t kSpotsCacheFiles = 2000;

// The repository-relative .mdx paths below a code folder, breadth first,
// names in byte order; links are passed over.
std::vector<std::string> mdx_files(const std::filesystem::path& code_folder);

// The pending items of one project (without projectTitle); never fails.
json::Array pending_of_project(const state::ControlPlaneState& st, std::string_view project);
// {"items", "total"}; the project list's failure is its text.
Result<json::Object> pending_items(const state::ControlPlaneState& st);

// How many entries the two caches hold now.
std::size_t walk_cache_size();
std::size_t spots_cache_size();

}  // namespace rez::mdx_answers
