#include "panels/search/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "kg/triggers/triggers.hpp"
#include "panels/search/corpus.hpp"
#include "panels/search/graph_engine.hpp"
#include "panels/search/queries.hpp"
#include "panels/search/search.hpp"
#include "base/text/text.hpp"

namespace rez::project_search {

namespace {

using Reply = Result<json::Value, api::Failure>;

// The keyword engine: the project's keyword index, rebuilt when its
// revision moved or it is over a minute old.
Reply keyword_search(api::Context& cx, const std::string& q, const std::optional<SourceSelection>& sources,
                     std::size_t limit, std::string_view id) {
  auto index = index_for(cx.state().root, cx.state().memory_dir, id, false);
  if (!index) return std::unexpected(api::Failure(api::from_text(index.error().message)));
  const auto terms = tokenize(q);
  json::Array hits;
  if (!terms.empty())
    for (const auto& h : run_query(**index, terms, sources, limit)) hits.push_back(hit_json(h));
  return search_answer(q, terms, std::move(hits), (*index)->stats);
}

// The graph engine answers whenever the project has a graph index; the
// keyword engine when asked for by name ("legacy", as written) or when
// the project has none.
Reply search_route(api::Context& cx, const ProjectSearchQuery& q, const api::Project& p) {
  std::optional<SourceSelection> sources;
  if (q.sources && !text::trim(*q.sources).empty()) {
    auto parsed = parse_sources(*q.sources);
    if (!parsed) return std::unexpected(api::error_body(400, parsed.error().message));
    sources = std::move(*parsed);
  }
  const std::size_t limit = !q.limit ? 20 : *q.limit == 0 ? 1 : std::min<std::uint64_t>(*q.limit, 100);
  if (q.engine == "legacy" || !has_graph_index(cx.state().root, p.id))
    return keyword_search(cx, q.q, sources, limit, p.id);
  auto answer = graph_search(cx.state().root, p.id, GraphAsk{q.q, sources, limit, q.lens});
  if (!answer) return std::unexpected(api::Failure(api::from_text(answer.error().message)));
  return std::move(*answer);
}

// Whether the project's knowledge graph holds any node: its node file is
// there and not empty.
bool graph_holds_nodes(const std::filesystem::path& root, std::string_view id) {
  std::error_code ec;
  const auto nodes = root / std::string(id) / "kg" / "nodes.jsonl";
  return std::filesystem::is_regular_file(nodes, ec) && std::filesystem::file_size(nodes, ec) > 0 && !ec;
}

Reply reindex_route(api::Context& cx, const api::Project& p) {
  auto index = index_for(cx.state().root, cx.state().memory_dir, p.id, true);
  if (!index) return std::unexpected(api::Failure(api::from_text(index.error().message)));
  // A graph job already running, or one that cannot start, leaves the
  // answer as it is: the graph's own job routes follow it.
  if (graph_holds_nodes(cx.state().root, p.id))
    (void)triggers::start_unless_running(cx.state().root, p.id, std::nullopt, "manual");
  json::Object o;
  o.push_back("stats", stats_json((*index)->stats));
  return json::Value(std::move(o));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/search", &search_route);
  routes.post("/api/projects/:id/search/reindex", &reindex_route);
}

}  // namespace rez::project_search
