/*
 * Turns node and edge lists into an immutable graph and answers lookups and walks over it. The
 * build fills the node map and the edge index first and makes the links last, because a link holds
 * pointers into both the maps and the edge list. From then on the walks go by links, while
 * single-edge questions go through the index by composed key. The one state that changes later is
 * the symbol name table, filled on first demand under its mutex. The free functions at the end
 * read origins, ids and statuses without a graph.
 */
#include "zid/graph/graph.hpp"

#include <algorithm>
#include <set>

#include "base/text/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::graph {

namespace {

// Gives the link lookups something to return by reference when a node has no links; being static,
// it outlives the call.
const std::vector<Link>& graph_no_links() {
  static const std::vector<Link> none;
  return none;
}

// Joins the parts in the form the edge index is searched by: "a", "calls", "b" give "a|calls|b", 9
// bytes, of which the 2 extra are the separators. The index itself is filled from each edge's own
// id, so an edge is found here just when its id has this form.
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
    // The id is copied first because the key and the node each need a string of their own, and
    // moving the node takes its id along.
    std::string id = n.id;
    g->nodes_.insert_or_assign(std::move(id), std::move(n));
  }
  std::vector<std::size_t> linked;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    // A dangling edge is neither indexed nor linked, so edge lookups miss it too, yet it still
    // counts in `edges_`.
    if (!g->nodes_.contains(e.from) || !g->nodes_.contains(e.to)) continue;
    linked.push_back(i);
    g->edge_index_.insert_or_assign(e.id, i);
  }
  // Moving the list keeps its order, so the positions noted above stay valid. From here on
  // `edges_` must not change: links keep pointers to confidence texts inside it.
  g->edges_ = std::move(edges);
  // Each link takes its flags from the edge its key names, once every edge
  // is indexed (a later edge of an id replaces the earlier one); entries of
  // both maps stay where they are, so links point at their far ends.
  for (std::size_t i : linked) {
    const auto& e = g->edges_[i];
    Link out{e.rel, e.to, e.weight};
    if (const auto* keyed = g->edge(e.from, e.rel, e.to)) {
      const auto* amb = keyed->props.find("ambiguous");
      out.ambiguous = amb && amb->is_bool() && amb->as_bool();
      const auto* conf = keyed->props.find("confidence");
      if (conf && conf->is_string()) out.confidence = &conf->as_string();
    }
    // The copy shares the flags and the confidence pointer, so both directions of an edge agree;
    // just the far end differs.
    Link in = out;
    in.other = e.from;
    // For an edge from a node to itself both names refer to one entry, which then gets an outgoing
    // and an incoming link.
    auto& from = g->links_[e.from];
    auto& to = g->links_[e.to];
    out.node = &g->nodes_.find(e.to)->second;
    out.far = &to;
    in.node = &g->nodes_.find(e.from)->second;
    in.far = &from;
    from.out.push_back(std::move(out));
    to.in.push_back(std::move(in));
  }
  std::uint32_t place = 0;
  // Places follow id order and are given once no more entries can be added, so they run without
  // gaps.
  for (auto& [id, adj] : g->links_) adj.index = place++;
  return g;
}

// The lock is held while `load` runs, so callers arriving together wait and share one load. For
// the same reason `load` must not ask this graph for its symbol names: the mutex is not recursive.
// The returned pointer lives as long as the graph.
Result<const Graph::SymbolNames*> Graph::symbol_names(const NameLoader& load) const {
  std::lock_guard lock(names_mu_);
  if (names_) return names_.get();
  std::vector<std::string> ids;
  for (const auto& [id, n] : nodes_)
    if (n.kind == "symbol") ids.push_back(id);
  auto full = load(ids);
  if (!full) return std::unexpected(full.error());
  auto names = std::make_unique<SymbolNames>();
  for (const auto& n : *full) {
    auto it = nodes_.find(n.id);
    // A loaded node that this graph does not hold as a symbol is dropped.
    if (it == nodes_.end() || it->second.kind != "symbol") continue;
    const auto* v = n.props.find("name");
    std::string name = v && v->is_string() ? v->as_string() : n.title;
    std::string lower = text::to_lower(name);
    // The lists hold views of the graph's own map keys, not of the loaded nodes, which are gone
    // when this method returns.
    names->exact[std::move(name)].push_back(it->first);
    names->lower[std::move(lower)].push_back(it->first);
  }
  for (auto* m : {&names->exact, &names->lower})
    for (auto& [name, list] : *m) {
      std::sort(list.begin(), list.end());
      // `unique` drops neighbouring repeats alone, hence the sort before it; repeats come up when
      // the loader returns a node twice.
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  names_ = std::move(names);
  return names_.get();
}

const NodeLite* Graph::node(std::string_view id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::vector<Link>& Graph::links(std::string_view id, bool outgoing) const {
  auto it = links_.find(id);
  if (it == links_.end()) return graph_no_links();
  return outgoing ? it->second.out : it->second.in;
}

const Adjacent* Graph::adjacent(std::string_view id) const {
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : &it->second;
}

const std::vector<Link>& Graph::links(const Link& to, bool outgoing) {
  if (!to.far) return graph_no_links();
  return outgoing ? to.far->out : to.far->in;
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

// Walks breadth first, one depth per round. A node's depth is fixed when it is first reached, and
// further steps of that same round are added to its `via`.
std::vector<Reached> Graph::neighbourhood(const std::vector<std::string>& seeds, std::uint8_t depth,
                                          const NodeFilter& filter, std::size_t limit) const {
  auto holds = [](const std::vector<std::string>& list, std::string_view s) {
    return list.empty() || std::find(list.begin(), list.end(), s) != list.end();
  };
  // The set drops repeated seeds and orders the first frontier by id, so the result does not
  // depend on how the caller listed them.
  std::set<std::string, std::less<>> seed_set(seeds.begin(), seeds.end());
  std::vector<std::string> frontier(seed_set.begin(), seed_set.end());
  std::map<std::string, Reached, std::less<>> visited;
  bool full = false;
  // The counter is wider than `depth`: as a byte it would wrap at 255 and never pass a depth of
  // 255.
  for (unsigned h = 1; h <= depth && !frontier.empty() && !full; ++h) {
    std::set<std::string> next;
    for (const auto& f : frontier) {
      for (bool outgoing : {true, false}) {
        for (const auto& l : links(f, outgoing)) {
          if (!holds(filter.rels, l.rel) || seed_set.contains(l.other)) continue;
          auto it = visited.find(l.other);
          if (it == visited.end()) {
            // Goes on rather than stopping, so that later links to nodes already reached can still
            // add their `via`.
            if (visited.size() >= limit) continue;
            const auto* n = node(l.other);
            if (!n || !holds(filter.kinds, n->kind)) continue;
            if (filter.status && status_class(n->status) != filter.status) continue;
            it = visited.emplace(l.other, Reached{l.other, {}, static_cast<std::uint8_t>(h)}).first;
            next.insert(l.other);
          }
          // A link back to a node of a smaller depth adds nothing, so `via` holds steps from the
          // previous depth alone.
          if (it->second.depth == h) it->second.via.push_back(ReachedVia{l.rel, f, outgoing});
        }
      }
      // Tested after both directions of a frontier node are done; the frontier nodes after it are
      // not walked and add no `via`.
      if (visited.size() >= limit) {
        full = true;
        break;
      }
    }
    frontier.assign(next.begin(), next.end());
  }
  std::vector<Reached> out;
  for (auto& [id, r] : visited) out.push_back(std::move(r));
  // The map yields id order, and the stable sort keeps it within a depth.
  std::stable_sort(out.begin(), out.end(), [](const Reached& a, const Reached& b) { return a.depth < b.depth; });
  if (out.size() > limit) out.resize(limit);
  return out;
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

// The result is a view into the caller's text and must not outlive it.
std::string_view id_kind(std::string_view id) {
  auto at = id.find(':');
  return at == std::string_view::npos ? id : id.substr(0, at);
}

bool is_inferred(const std::optional<std::string>& confidence) { return confidence && *confidence == "inferred"; }

std::optional<registry::StatusGroup> status_class(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  return registry::status_group(std::string_view(*status));
}

bool status_closed(const std::optional<std::string>& status) {
  if (!status) return false;
  // The closed list is asked with the lower-cased word, so "Archived" is looked up as "archived".
  return registry::get().status.is_closed(text::to_lower(*status));
}

}  // namespace rez::graph
