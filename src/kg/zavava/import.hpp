#pragma once
// The one-time copy of a project's older knowledge-graph store into the
// code-graph service: nodes 400 at a time with their chunks, then edges
// 4,000 at a time, the service's index meta marked `importedFrom` before
// (" (importing)") and after the copy.
#include <string_view>

#include "base/result/result.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::zavava {

inline constexpr std::size_t kImportNodes = 400;
inline constexpr std::size_t kImportEdges = 4000;

// True when a copy ran to its end; false when nothing needed copying (the
// project was decided before, the older store is empty, or the service held
// a graph of its own). A store's failure ends the copy with its text.
Result<bool> import_old_store(graph_store::GraphStore& old, std::string_view label, graph_store::GraphStore& target);

}  // namespace rez::zavava
