#include "kg/kg_api/read_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "kg/kg/graph_hooks.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/kg_api/queries.hpp"
#include "kg/kg_api/params.hpp"
#include "kg/kg_api/shapes.hpp"
#include "kg/traverse_host/host.hpp"
#include "zid/graph/subgraph.hpp"
#include "zid/registry/registry.hpp"
#include "zid/search/search.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::kg_api {

namespace {

// GET /api/kg/registry: the registry built into the program, as JSON (the
// document is parsed once per process; each answer is a copy).
json::Value get_registry(api::Context&) {
  static const json::Value doc = registry::to_json(registry::get());
  return doc;
}

// The project behind :id must exist; its refusal as the knowledge-graph
// routes answer it.
std::optional<api::Failure> read_project_refusal(api::Context& cx, const std::string& id) {
  auto p = api::Project::resolve(cx, id);
  if (p) return std::nullopt;
  if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return error_reply_for(e->message);
  return std::move(p.error());
}

// GET /api/projects/:id/kg/nodes/*nid: the node, its chunks and the nodes
// one link away (once per linking edge). The node id is the whole tail of
// the path, "/" and ":" included.
Result<NodeView, api::Failure> get_node(api::Context& cx, const api::Param<"id">& id) {
  if (auto refused = read_project_refusal(cx, id.value)) return std::unexpected(std::move(*refused));
  const std::string nid(cx.param("nid").value_or(""));
  traverse_host::ServiceHost host(cx.state().root);
  auto handle = host.open_graph(id.value);
  if (!handle) return std::unexpected(error_reply_for(std::move(handle.error().message)));
  auto view = node_view(*handle->store, *handle->graph, nid);
  if (!view) return std::unexpected(error_reply_for(std::move(view.error().message)));
  return std::move(*view);
}

// GET /api/projects/:id/kg/graph: the subgraph view (grouped when asked),
// or with mode=impact the blast radius of changed paths.
Result<json::Value, api::Failure> get_graph(api::Context& cx, const KgGraphQuery& q, const api::Param<"id">& id) {
  if (auto refused = read_project_refusal(cx, id.value)) return std::unexpected(std::move(*refused));
  const GraphParams params = graph_params(q);
  traverse_host::ServiceHost host(cx.state().root);
  auto handle = host.open_graph(id.value);
  if (!handle) return std::unexpected(error_reply_for(std::move(handle.error().message)));
  if (params.impact) {
    if (params.base)
      if (auto flag = traverse_host::check_not_flag(*params.base); !flag)
        return std::unexpected(error_reply_for(std::move(flag.error().message)));
    traverse::ImpactRequest req;
    req.paths = params.paths;
    req.base = params.base;
    req.depth = params.impact_depth;
    auto out = traverse::impact(id.value, host, req);
    if (!out) return std::unexpected(error_reply_for(std::move(out.error().message)));
    return impact_subgraph(*handle->graph, *out);
  }
  graph::Subgraph sub = graph::subgraph(*handle->graph, params.view);
  json::Value v = json::to_value(sub);
  if (params.group_by) {
    auto groups = group_nodes(*handle->store, sub.nodes, *params.group_by);
    if (!groups) return std::unexpected(error_reply_for(std::move(groups.error().message)));
    v.get_object()->push_back("groups", json::Value(std::move(groups->groups)));
    v.get_object()->push_back("nodeGroups", json::Value(std::move(groups->node_groups)));
  }
  return v;
}

// GET /api/projects/:id/kg/search: ranked hits of the project's graph.
Result<search::SearchAnswer, api::Failure> get_search(api::Context& cx, const KgSearchQuery& q,
                                                      const api::Param<"id">& id) {
  if (auto refused = read_project_refusal(cx, id.value)) return std::unexpected(std::move(*refused));
  const search::SearchRequest req = search_params(q);
  if (text::trim(req.q).empty())
    return std::unexpected(error_reply_for("type something to search \u2014 the knowledge graph needs a query"));
  traverse_host::ServiceHost host(cx.state().root);
  auto handle = host.open_graph(id.value);
  if (!handle) return std::unexpected(error_reply_for(std::move(handle.error().message)));
  std::optional<search::VectorIn> vec;
  if (req.mode != search::Mode::Lexical) {
    kg::install_graph_hooks();  // the embedder's HTTP client and key reader
    vec = query_vector_for(kg::load_settings(cx.state().root), *handle->store, req);
  }
  search::MemoryReader reader(*handle->graph);
  auto answer = search::run(*handle->store, reader, req, vec, search::file_store_names());
  if (!answer) return std::unexpected(error_reply_for(std::move(answer.error().message)));
  return std::move(*answer);
}

}  // namespace

void read_routes(api::Routes& routes) {
  routes.get("/api/kg/registry", &get_registry, api::Runs::WhereRead);
  routes.get("/api/projects/:id/kg/nodes/*nid", &get_node);
  routes.get("/api/projects/:id/kg/graph", &get_graph);
  routes.get("/api/projects/:id/kg/search", &get_search);
}

}  // namespace rez::kg_api

