#pragma once
// What GET /api/projects/:id/lane reads of a project, kept between polls:
// the fast-lane plan of its guide with the lane word, the command trust and
// the done marks of its state. An entry is reused as the project caches
// reuse theirs: while the project's write count, the store generation and
// the fingerprint of its document and state files are what they were when
// it was read, for less than 30 seconds; up to 32 entries are kept before
// the old ones are swept out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::build_lane {

// The answer's members before `runs`, shared read-only; project::get's
// failure (not cached) for a project that cannot be read.
Result<std::shared_ptr<const json::Value>> lane_read(const std::filesystem::path& root, std::string_view id);

// How many reads missed the cache since the process started (tests).
std::uint64_t lane_loads();

}  // namespace rez::build_lane
