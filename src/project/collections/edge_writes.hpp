#pragma once
// The dependency list of a project written whole, for a plan just made
// from a file: a plain project's outline_edges.json takes the edges with
// their ids and counter; a folder store puts each as its waiting task's
// needs entry. The caller holds the "outline_edges" write lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/edges/records.hpp"

namespace rez::collections {

Status replace_edges(const std::filesystem::path& root, std::string_view project_id,
                     const std::vector<edges::Edge>& list, std::uint64_t next);

}  // namespace rez::collections
