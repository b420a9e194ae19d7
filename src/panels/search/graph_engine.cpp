/*
 * Answers the project search from the project's knowledge graph and tells callers whether there is
 * a graph to ask. A search opens the cached graph, reads the store's figures, runs the query and
 * turns each hit into the JSON shape of a search answer, with the node's properties as the base of
 * its reference. The figures are reported even when the question has no terms. Failures to open
 * the graph, read its figures or run the query are returned, while the presence check turns its
 * failures into "no graph".
 */
#include "panels/search/graph_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/ask/graph_context.hpp"
#include "kg/kg/backend.hpp"
#include "kg/kg/graph_hooks.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_api/shapes.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "v2/project_records/ids.hpp"
#include "zid/search/search.hpp"

namespace rez::project_search {

namespace fs = std::filesystem;

namespace {

// Whether the store holds a node; a failure counts as none.
bool store_holds_nodes(graph_store::GraphStore& store) {
  auto counts = store.counts();
  return counts && counts->nodes > 0;
}

// JSON has no NaN or infinity, so such a score is written as null.
json::Value number_or_null(float v) {
  if (!std::isfinite(v)) return json::Value();
  return json::Value(static_cast<double>(v));
}

}  // namespace

// Cheapest evidence first: a graph already open is asked for its counts, without a client the
// nodes file on disk decides, and only otherwise is the graph opened. If startup has not finished
// within ten seconds, the answer is no.
bool has_graph_index(const fs::path& root, std::string_view id) {
  if (!kg::wait_started(std::chrono::seconds(10))) return false;
  // Must come before the id is used as a folder name in the path below.
  if (!project::validate_id(id)) return false;
  if (auto cached = kg_engine::cached_handle(std::string(id))) return store_holds_nodes((*cached)->store());
  if (!kg::zavava_client()) {
    std::error_code ec;
    const fs::path nodes = root / std::string(id) / "kg" / "nodes.jsonl";
    // On an error file_size returns the largest value of its type, which is above zero, so the
    // final check of ec is what rejects it.
    return fs::is_regular_file(nodes, ec) && fs::file_size(nodes, ec) > 0 && !ec;
  }
  auto handle = kg_engine::cached_graph(root, std::string(id));
  return handle && store_holds_nodes((*handle)->store());
}

std::vector<std::pair<std::string, std::uint64_t>> graph_per_source(
    const std::map<std::string, std::uint64_t>& per_kind) {
  std::vector<std::string> names(std::begin(kSources), std::end(kSources));
  names.emplace_back("knowledge");
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& name : names) {
    // A source can stand for several node kinds, whose counts are summed; one with no nodes is
    // still listed, with 0.
    std::uint64_t n = 0;
    for (const auto& kind : ask::source_kinds({name}))
      if (auto it = per_kind.find(kind); it != per_kind.end()) n += it->second;
    out.emplace_back(name, n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

json::Value hit_from_graph(const search::SearchHit& hit, const std::vector<std::string>& terms,
                           const json::Object* props) {
  const auto& node = hit.node;
  const std::string snippet = hit.chunk ? hit.chunk->snippet : node.summary;
  // The properties go in first, so the node's own id, status and kind are set over properties of
  // the same names.
  json::Object ref = props ? *props : json::Object{};
  ref.set("nodeId", json::Value(node.id));
  ref.set("status", node.status ? json::Value(*node.status) : json::Value());
  ref.set("kind", json::Value(node.kind));
  // Terms are looked for as substrings of the lowered title and snippet, so "art" counts as
  // matched in "Cart".
  const std::string lowered = text::to_lower(node.title + " " + snippet);
  json::Array matched;
  for (const auto& t : terms)
    if (lowered.find(t) != std::string::npos) matched.push_back(json::Value(t));
  json::Array why;
  for (const auto& w : hit.why) why.push_back(json::Value(w));
  const auto loc = search::locator_from_json(hit.chunk ? &hit.chunk->meta : nullptr, node.origin);
  json::Object o;
  o.push_back("source", node.kind);
  o.push_back("id", node.id);
  o.push_back("title", node.title);
  o.push_back("snippet", snippet);
  o.push_back("score", number_or_null(hit.score));
  o.push_back("ref", json::Value(std::move(ref)));
  o.push_back("matched", std::move(matched));
  o.push_back("why", std::move(why));
  o.push_back("related", json::to_value(hit.related));
  o.push_back("pathLine", loc ? json::Value(search::format_location(loc->path, loc->line, loc->end_line)) : json::Value());
  return json::Value(std::move(o));
}

Result<json::Value> graph_search(const fs::path& root, std::string_view id, const GraphAsk& ask) {
  auto handle = kg_engine::cached_graph(root, std::string(id));
  if (!handle) return std::unexpected(std::move(handle.error()));
  graph_store::GraphStore& store = (*handle)->store();
  auto figures = store.stats();
  if (!figures) return std::unexpected(std::move(figures.error()));
  const auto terms = tokenize(ask.q);
  json::Array hits;
  if (!terms.empty()) {
    search::SearchRequest req;
    req.q = ask.q;
    req.lens = ask.lens.value_or("all");
    if (ask.sources) {
      req.kinds = ask::source_kinds(*ask.sources);
      // Only names no node kind stands for (or none at all): a kind no
      // node carries, so nothing is found.
      if (req.kinds.empty()) req.kinds = {"__none__"};
    }
    req.limit = ask.limit;
    req.expand = 0;
    // The code lens may return two hits from one node; the other lenses return one.
    req.per_node = req.lens == "code" ? 2 : 1;
    auto graph = (*handle)->graph();
    if (!graph) return std::unexpected(std::move(graph.error()));
    kg::install_graph_hooks();  // the embedder's HTTP client and key reader
    const auto vec = kg_api::query_vector_for(kg::load_settings(root), store, req);
    search::MemoryReader reader(**graph);
    auto answer = search::run(store, reader, req, vec, search::file_store_names());
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The hits' node properties, read in one call.
    std::vector<std::string> ids;
    for (const auto& h : answer->hits) ids.push_back(h.node.id);
    std::map<std::string, json::Object> props;
    // A failed read of the properties does not fail the search: the hits are still returned, with
    // references holding just the node's id, status and kind.
    if (!ids.empty())
      if (auto nodes = store.nodes(ids))
        for (auto& n : *nodes) props.emplace(n.id, std::move(n.props));
    for (const auto& h : answer->hits) {
      auto it = props.find(h.node.id);
      hits.push_back(hit_from_graph(h, terms, it == props.end() ? nullptr : &it->second));
    }
  }
  IndexStats stats;
  stats.docs = figures->chunks;
  stats.per_source = graph_per_source(figures->per_kind);
  // A store without a build time reports the current time instead.
  stats.built_at = figures->built_at.value_or(time::now_rfc3339());
  stats.backend = "kg";
  stats.skipped = {"skills", "roles"};
  return search_answer(ask.q, terms, std::move(hits), stats);
}

}  // namespace rez::project_search
