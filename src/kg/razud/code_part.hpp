#pragma once
// The code part of a razud build: the wiring record turned into file and
// symbol nodes ("file:<path>", "symbol:<id>"), their chunks, folder nodes,
// the links of the wiring edges, an incremental build's deletions, and the
// warning about the edges that were skipped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kg/razud/records.hpp"
#include "zid/model/model.hpp"

namespace rez::razud {

struct CodePartInput {
  std::filesystem::path repo;
  std::string project_id;
  // The paths named as changed; none: a full build.
  std::optional<std::vector<std::string>> changed;
  // Whether the project's graph already holds a node id.
  std::function<bool(const std::string&)> node_exists;
  // The stored "symbol:" nodes' ids by their path among the changed ones;
  // none when the graph cannot be read.
  std::function<std::optional<std::map<std::string, std::vector<std::string>>>(const std::vector<std::string>&)>
      stored_symbols;
  std::uint64_t imports_resolved = 0;
};

// The graph ids of the wiring nodes, in wiring order ("#<line>" added to a
// repeated symbol id).
std::vector<std::string> node_ids(const Wiring& w);
// The graph node of a file at an edge's end: its id in the map (exact
// text), else "file:" and the path.
std::string file_node_id(const std::string& path, const std::unordered_map<std::string, std::string>& ids);

// Whether an import names something of the repository: "./", "../", "/",
// a "#", or a path that exists under the repository folder.
bool is_local_specifier(const std::filesystem::path& repo, std::string_view spec);

// Appends the nodes, chunks, links and deletions to the batch and the
// skipped-edges warning to the warnings.
void code_part(const CodePartInput& in, const Wiring& w, model::Batch& batch, std::vector<std::string>& warnings);

}  // namespace rez::razud
