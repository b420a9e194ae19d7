#pragma once
// Keeping a library's harness current: the first build request of a library
// starts a watch of its folder (the top level, and every real sub-folder
// whole but the tools' own), and a burst of changes that count, ended by
// 800 ms of quiet, asks for a new build.
#include <filesystem>
#include <string>
#include <string_view>

namespace rez::harness_server {

// Whether a change to this path (relative to the watched folder, or whole
// when outside it) counts: no component is one of the ignored folder names.
bool counts_change(const std::filesystem::path& relative);
// Sub-folders the watch never enters.
bool is_unwatched_folder(std::string_view name);

// Starts the watch of `source` for the library, once per library; a watch
// that cannot be set up leaves the library building on request only.
void ensure_watch(const std::string& folder, std::string_view lib, const std::filesystem::path& source);

}  // namespace rez::harness_server
