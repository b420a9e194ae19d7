#pragma once
// The one-shot start-up carry-over of every project's overlay to the six
// sections, asked for by the workspace upgrade's layoutSweepPending.
#include <cstddef>
#include <filesystem>

#include "base/result/result.hpp"

namespace rez::layout {

// With the flag set: each project's overlay mapped to the six sections and
// saved when it changed (and, where the project's type is known, still
// resolves over it; one that does not keeps its old overlay and is logged);
// the flag cleared once no project was left over. The number of projects
// rewritten; a failure to load the workspace document or the list, to save
// a project or to clear the flag.
Result<std::size_t> sweep_overlays(const std::filesystem::path& root);

}  // namespace rez::layout
