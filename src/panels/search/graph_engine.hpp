#pragma once
// The project search answered from the project's knowledge graph: used
// whenever the project has a graph index, unless the caller asks for the
// keyword engine. The answer has the keyword engine's envelope
// {q, terms, hits, stats}; a hit is the graph node that matched (its kind
// as `source`), and the figures are the graph's own.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "panels/search/search.hpp"

namespace rez::search {
struct SearchHit;
}

namespace rez::project_search {

// Whether the project has a knowledge-graph index; never fails. False when
// the graph service has not started within 10 s or the id is not a project
// id; a graph open in the process answers for itself (whether it holds a
// node); with no graph service the project's kg/nodes.jsonl holding
// something says it; else the project's graph is opened and asked. Any
// failure counts as no index.
bool has_graph_index(const std::filesystem::path& root, std::string_view id);

struct GraphAsk {
  std::string q;                           // as the caller sent it
  std::optional<SourceSelection> sources;  // none: every kind
  std::size_t limit = 20;
  std::optional<std::string> lens;  // none: "all"
};

// The graph engine's answer {q, terms, hits, stats}, or the failure text of
// the graph's figures or of its search.
Result<json::Value> graph_search(const std::filesystem::path& root, std::string_view id, const GraphAsk& ask);

// The thirteen counts of the graph's figures: each of the twelve sources,
// then "knowledge", as the sum of the node kinds standing for it (a kind
// not counted is 0); in ascending key order.
std::vector<std::pair<std::string, std::uint64_t>> graph_per_source(
    const std::map<std::string, std::uint64_t>& per_kind);

// One graph hit as a search hit: the node's kind, id and title, the chunk's
// text (else the node's summary), the score (null when not finite), `ref`
// the node's properties (`props`, none: empty) with nodeId, status and kind,
// the terms found in the lowercased title and snippet, why it matched, its
// related nodes and its code location ("path:L1-L2", null without one).
json::Value hit_from_graph(const search::SearchHit& hit, const std::vector<std::string>& terms,
                           const json::Object* props);

}  // namespace rez::project_search
