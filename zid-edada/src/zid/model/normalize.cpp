#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "zid/model/model.hpp"
#include "zid/registry/registry.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::model {

namespace {
// Keeps the first place of each key and the last value given for it. The
// keys are looked at before anything moves, and a batch without a repeated
// key (the usual one) is left as it is.
template <class T, class Key>
void normalize_merge(std::vector<T>& items, Key key) {
  // Keys in strictly rising order (a batch made in id order) repeat none.
  if (std::adjacent_find(items.begin(), items.end(), [&](const T& a, const T& b) { return !(key(a) < key(b)); }) ==
      items.end())
    return;
  std::unordered_map<std::string_view, std::size_t> first;  // key → its first place
  first.reserve(items.size());
  std::vector<std::size_t> last(items.size());  // at a key's first place: its last item
  bool repeated = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = first.emplace(key(items[i]), i);
    last[i] = i;
    if (!fresh) {
      last[it->second] = i;
      last[i] = items.size();  // not a first place
      repeated = true;
    }
  }
  if (!repeated) return;
  std::vector<T> out;
  out.reserve(first.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (last[i] != items.size()) out.push_back(std::move(items[last[i]]));
  items = std::move(out);
}

// Whether `id` is from|rel|to.
bool edge_key_is(std::string_view id, std::string_view from, std::string_view rel, std::string_view to) {
  return id.size() == from.size() + rel.size() + to.size() + 2 && id.starts_with(from) && id[from.size()] == '|' &&
         id.substr(from.size() + 1, rel.size()) == rel && id[from.size() + 1 + rel.size()] == '|' && id.ends_with(to);
}

// Below this many records one thread does them all.
constexpr std::size_t kNormalizePerThread = 512;

// Runs job(0) .. job(n - 1), each on its own record: in blocks on a few
// threads when there are many, else on this one.
template <class Job>
void normalize_spread(std::size_t n, Job&& job) {
  const std::size_t blocks = std::clamp<std::size_t>(n / kNormalizePerThread, 1, parallel::default_threads());
  const std::size_t per = (n + blocks - 1) / blocks;
  parallel::for_each_index(
      blocks,
      [&](std::size_t b) {
        for (std::size_t i = b * per; i < std::min(n, (b + 1) * per); ++i) job(i);
      },
      blocks);
}
}  // namespace

Result<std::vector<std::string>> normalize_batch(
    Batch& batch, const registry::Registry& reg, const std::function<bool(std::string_view)>& exists) {
  // The kinds are checked first, in order, so the refusal names the first
  // unknown one; the rest of each node is its own and is made on a few
  // threads when there are many.
  std::vector<const registry::Kind*> kinds(batch.nodes.size());
  for (std::size_t i = 0; i < batch.nodes.size(); ++i) {
    const Node& n = batch.nodes[i];
    // A source gives its records in runs of one kind: the last lookup is kept.
    kinds[i] = i > 0 && batch.nodes[i - 1].kind == n.kind ? kinds[i - 1] : reg.kind(n.kind);
    if (!kinds[i])
      return fail("unknown node kind '" + n.kind + "' (id " + n.id +
                       ") \xE2\x80\x94 add it to kg-registry.json or fix the source");
  }
  normalize_spread(batch.nodes.size(), [&](std::size_t i) {
    Node& n = batch.nodes[i];
    n.family = kinds[i]->family;
    if (n.status) n.status = text::to_lower(*n.status);
    n.summary = std::string(text::truncate_chars(text::trim(n.summary), 280));
    n.hash = node_hash(n.title, n.summary, n.status, n.props);
  });
  normalize_merge(batch.nodes, [](const Node& n) -> std::string_view { return n.id; });
  std::unordered_set<std::string_view> in_batch;
  in_batch.reserve(batch.nodes.size());
  for (const Node& n : batch.nodes) in_batch.insert(n.id);

  std::vector<std::string> warnings;
  // The kept edges close up in place: a batch that drops none moves none.
  std::size_t kept = 0;
  std::string_view known_rel;  // the last relation found in the registry
  // A source gives a node's edges one after another: the last start looked
  // up is kept with its answer.
  std::string known_from;
  bool known_from_ok = false, from_known = false;
  for (Edge& e : batch.edges) {
    if (e.rel != known_rel && !reg.rel(e.rel))
      return fail("unknown edge rel '" + e.rel + "' (" + e.from + " -> " + e.to +
                       ") \xE2\x80\x94 add it to kg-registry.json or fix the source");
    auto there = [&](const std::string& id) { return in_batch.contains(id) || (exists && exists(id)); };
    if (!from_known || e.from != known_from) {
      known_from = e.from;
      known_from_ok = there(e.from);
      from_known = true;
    }
    const bool from_ok = known_from_ok;
    if (!from_ok || !there(e.to)) {
      warnings.push_back("dropped edge " + e.from + " --" + e.rel + "--> " + e.to + ": endpoint '" +
                         (from_ok ? e.to : e.from) + "' does not exist");
      continue;
    }
    // An id already made as it should be (a batch that made its own) stays.
    if (!edge_key_is(e.id, e.from, e.rel, e.to)) e.id = edge_key(e.from, e.rel, e.to);
    Edge& place = batch.edges[kept++];
    if (&place != &e) place = std::move(e);
    // Places before the next one to fill are never written again.
    known_rel = place.rel;
  }
  batch.edges.erase(batch.edges.begin() + static_cast<std::ptrdiff_t>(kept), batch.edges.end());
  normalize_merge(batch.edges, [](const Edge& e) -> std::string_view { return e.id; });

  normalize_spread(batch.chunks.size(), [&](std::size_t i) {
    Chunk& c = batch.chunks[i];
    c.id = chunk_id(c.node_id, c.ord);
    c.hash = graph_util::sha256_hex(c.text);
  });
  normalize_merge(batch.chunks, [](const Chunk& c) -> std::string_view { return c.id; });
  return warnings;
}

}  // namespace rez::model
