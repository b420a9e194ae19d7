#pragma once
// The references a public answer shows: each job ref's title and kind, and
// where the project's graph holds its node, the node's path and lines.
// Chunk text never goes out.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::share {

// A node's properties by id in a project's graph; none: no such node.
using NodeProps = std::function<std::optional<json::Object>(const std::string& node_id)>;
// Opens a project's graph for lookups; none: the graph cannot be opened.
using GraphOpener = std::function<std::optional<NodeProps>(const std::filesystem::path& root, const std::string& project)>;
// The opener public answers use (the graph's module sets it); unset, no
// graph opens and refs are empty.
void set_graph_opener(GraphOpener g);

json::Value public_ref(const json::Value& ref, const NodeProps& props);
json::Value public_refs(const std::filesystem::path& root, const std::string& project_id,
                        const std::vector<json::Value>& refs);

}  // namespace rez::share
