#pragma once
// Dependencies between the tasks that actually get done: an edge may join
// items at any level of a project's task tree (an epic waits on a story),
// and stands for the edges between the leaf tasks beneath its ends.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/edges/records.hpp"

namespace rez::plan_convert {

// Parent id -> the ids of its children, in task order.
using Children = std::map<std::string, std::vector<std::string>, std::less<>>;

// The leaves under an id, depth first over a stack that takes the last
// child first; each id once. An id
// without children is its own only leaf, whether or not it names a task.
std::vector<std::string> expand_to_leaves(const Children& children, std::string_view id);

// The depends_on edges with both ends replaced by leaf tasks: an edge into
// another project keeps its `to`; no task waits on itself; each (from, to,
// toProject) once, the first edge's other fields kept.
std::vector<edges::Edge> expand_edges_over(const Children& children, std::string_view project_id,
                                           const std::vector<edges::Edge>& edges);
// The same over a project's stored tasks and edges.
Result<std::vector<edges::Edge>, api::RecordError> expand_edges(const std::filesystem::path& root,
                                                                std::string_view project_id);

}  // namespace rez::plan_convert
