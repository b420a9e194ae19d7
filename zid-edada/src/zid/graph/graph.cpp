#include "zid/graph/graph.hpp"

#include "base/text/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::graph {

namespace {

const std::vector<Link>& graph_no_links() {
  static const std::vector<Link> none;
  return none;
}

std::string graph_edge_key(std::string_view from, std::string_view rel, std::string_view to) {
  std::string k;
  k.reserve(from.size() + rel.size() + to.size() + 2);
  k.append(from).append("|").append(rel).append("|").append(to);
  return k;
}

}  // namespace

std::shared_ptr<const Graph> Graph::build(std::vector<NodeLite> nodes, std::vector<model::Edge> edges) {
  auto g = std::make_shared<Graph>();
  for (auto& n : nodes) {
    std::string id = n.id;
    g->nodes_.insert_or_assign(std::move(id), std::move(n));
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    if (!g->nodes_.contains(e.from) || !g->nodes_.contains(e.to)) continue;
    g->out_[e.from].push_back(Link{e.rel, e.to, e.weight});
    g->in_[e.to].push_back(Link{e.rel, e.from, e.weight});
    g->edge_index_.insert_or_assign(e.id, i);
  }
  g->edges_ = std::move(edges);
  return g;
}

const NodeLite* Graph::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::vector<Link>& Graph::links(std::string_view id, bool outgoing) const {
  const auto& m = outgoing ? out_ : in_;
  auto it = m.find(id);
  return it == m.end() ? graph_no_links() : it->second;
}

const model::Edge* Graph::edge(std::string_view from, std::string_view rel, std::string_view to) const {
  auto it = edge_index_.find(graph_edge_key(from, rel, to));
  return it == edge_index_.end() ? nullptr : &edges_[it->second];
}

bool Graph::edge_ambiguous(std::string_view from, std::string_view rel, std::string_view to) const {
  const auto* e = edge(from, rel, to);
  if (!e) return false;
  const auto* v = e->props.find("ambiguous");
  return v && v->is_bool() && v->as_bool();
}

std::optional<std::string> Graph::edge_confidence(std::string_view from, std::string_view rel,
                                                  std::string_view to) const {
  const auto* e = edge(from, rel, to);
  if (!e) return std::nullopt;
  const auto* v = e->props.find("confidence");
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> origin_text(const json::Value& origin, std::string_view key) {
  const auto* o = origin.get_object();
  if (!o) return std::nullopt;
  const auto* v = o->find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::int64_t> origin_int(const json::Value& origin, std::string_view key) {
  const auto* o = origin.get_object();
  if (!o) return std::nullopt;
  const auto* v = o->find(key);
  std::int64_t n = 0;
  if (!v || !v->is_integer() || !v->get_i64(n)) return std::nullopt;
  return n;
}

std::string node_id(std::string_view kind, std::string_view key) {
  std::string s(kind);
  s.append(":").append(key);
  return s;
}

std::string dir_of(std::string_view path) {
  auto at = path.rfind('/');
  if (at == std::string_view::npos || at == 0) return ".";
  return std::string(path.substr(0, at));
}

std::string_view id_kind(std::string_view id) {
  auto at = id.find(':');
  return at == std::string_view::npos ? id : id.substr(0, at);
}

bool is_inferred(const std::optional<std::string>& confidence) { return confidence && *confidence == "inferred"; }

bool status_closed(const std::optional<std::string>& status) {
  if (!status) return false;
  return registry::get().status.is_closed(text::to_lower(*status));
}

}  // namespace rez::graph
