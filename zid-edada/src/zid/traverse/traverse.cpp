/*
 * Both operations open the project's graph through the host, choose start nodes, and follow code
 * links with one shared breadth-first walk. callers starts from symbols found by id or name and
 * walks each separately; impact starts from symbols chosen by path or by a diff, walks once
 * against the link direction, then groups the result and gathers open work on the files involved.
 * Walk results only borrow from the graph, so hit() turns them into records that share ownership
 * of it before they are returned. The JSON records at the top of each answer are described by the
 * json_record functions.
 */
#include "zid/traverse/traverse.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

// A hit's node: written as the node, read into a node of its own.
namespace rez::json {
template <>
struct Codec<std::shared_ptr<const graph::NodeLite>> {
  using Node = Codec<graph::NodeLite>;
  static bool read(TextIn& in, std::shared_ptr<const graph::NodeLite>& out) {
    // Reading fills a fresh node and replaces out only on success, so a failed read leaves the old
    // pointer in place.
    auto n = std::make_shared<graph::NodeLite>();
    if (!Node::read(in, *n)) return false;
    out = std::move(n);
    return true;
  }
  static bool read(ValueIn& in, const Value& v, std::shared_ptr<const graph::NodeLite>& out) {
    auto n = std::make_shared<graph::NodeLite>();
    if (!Node::read(in, v, *n)) return false;
    out = std::move(n);
    return true;
  }
  // An empty pointer is written as JSON null, here and in write_text alike.
  static Value write(const std::shared_ptr<const graph::NodeLite>& n) { return n ? Node::write(*n) : Value(); }
  static void write_text(TextOut& out, const std::shared_ptr<const graph::NodeLite>& n) {
    if (n) detail::write_text<Node>(out, *n);
    else out.null();
  }
};
}  // namespace rez::json

namespace rez::traverse {

const std::vector<std::string>& code_relations() {
  static const std::vector<std::string> v{"calls", "imports", "references", "implements",
                                          "extends", "uses",    "depends_on"};
  return v;
}
// "implements" is also a code relation, so impact checks the far node's kind as well as the
// relation before it takes a link as work.
const std::vector<std::string>& work_links() {
  static const std::vector<std::string> v{"touched", "about", "mentions", "implements", "specifies", "attached_to"};
  return v;
}
const std::vector<std::string>& work_kinds() {
  static const std::vector<std::string> v{"task", "stage", "check", "adr", "comment", "note", "handoff"};
  return v;
}

namespace {

bool traverse_holds(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}


}  // namespace

// Breadth-first, so a node is reported once, at the first level that reaches it. With A to B, A to
// C and B to C, an outgoing walk from A gives B and C at depth 1, and C is not repeated through B.
WalkOut walk(const graph::Graph& g, std::vector<std::string> starts, bool outgoing,
             const std::vector<std::string>& rels, bool depth_limited, std::uint8_t depth, std::size_t limit,
             bool include_inferred, bool include_ambiguous) {
  WalkOut out;
  // Sorted, distinct starts make the first level independent of the caller's order; when two
  // starts reach one node, the smaller id becomes its via.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Nodes are marked seen by their place among the linked nodes (a node
  // without links is never reached); the frontier's ids and links are the
  // graph's own.
  std::vector<bool> seen(g.linked_count());
  // Kept as a set and counted only after the walk, because a node met here over an ambiguous link
  // may still be reached over another one.
  std::set<std::uint32_t> ambiguous_ends;
  struct Step {
    std::string_view id;
    const std::vector<graph::Link>* links;
  };
  std::vector<Step> frontier;
  // The id is taken from the graph's node, not from s: starts is a local copy, and the via of a
  // hit must outlive it. Marking starts as seen keeps a cycle from reporting them as hits.
  for (const auto& s : starts)
    if (const auto* a = g.adjacent(s)) {
      seen[a->index] = true;
      frontier.push_back(Step{g.node(s)->id, outgoing ? &a->out : &a->in});
    }
  bool stop = false;
  for (unsigned level = 1; !frontier.empty() && !stop && (!depth_limited || level <= depth); ++level) {
    const std::size_t level_start = out.hits.size();
    bool any_inferred = false;
    for (const auto& [f, links] : frontier) {
      // A link's two ends are nodes of the graph: it is built so.
      for (const auto& l : *links) {
        if (!traverse_holds(rels, l.rel)) continue;
        const std::uint32_t at = l.far->index;
        // Tested before the limit, so a link back to a known node never marks the result as
        // truncated.
        if (seen[at]) continue;
        if (l.ambiguous && !include_ambiguous) {
          ambiguous_ends.insert(at);
          continue;
        }
        const bool guessed = l.confidence && graph::is_inferred(*l.confidence);
        // Inferred links are followed at level 1 whatever the flag says; the flag governs level 2
        // onward. With A to B and B to C both inferred, B is a hit and C is not. C stays unseen,
        // so a later link may still reach it.
        if (level >= 2 && !include_inferred && guessed) continue;
        // Truncated means that one more hit was found than fits: exactly limit reachable nodes
        // leave it false.
        if (out.hits.size() >= limit) {
          out.truncated = true;
          stop = true;
          break;
        }
        seen[at] = true;
        any_inferred = any_inferred || guessed;
        out.hits.push_back(WalkHit{l.other, l.rel, static_cast<std::uint8_t>(std::min(level, 255u)), f, l.confidence,
                                   l.node, guessed, &graph::Graph::links(l, outgoing)});
      }
      if (stop) break;
    }
    // The next level is walked in id order (ids are never reached twice);
    // the hits come level by level and, within one, the followed links
    // before the inferred ones, each part in id order.
    const auto first = out.hits.begin() + static_cast<std::ptrdiff_t>(level_start);
    // Sorting waits until the level is complete, because pushing hits may move the vector's
    // storage and invalidate first.
    std::sort(first, out.hits.end(), [](const WalkHit& x, const WalkHit& y) { return x.id < y.id; });
    frontier.clear();
    for (auto it = first; it != out.hits.end(); ++it) frontier.push_back(Step{it->id, it->links});
    // This must follow the filling of the frontier, which needs plain id order. Being stable, it
    // keeps id order inside both parts.
    if (any_inferred) std::stable_partition(first, out.hits.end(), [](const WalkHit& h) { return !h.inferred; });
    // A hit's depth is eight bits wide, so even a walk without a depth limit ends here.
    if (level == 255) break;
  }
  // Only nodes that no followed link reached count as omitted, each once however many ambiguous
  // links led to it.
  for (auto a : ambiguous_ends)
    if (!seen[a]) ++out.ambiguous;
  return out;
}

// Built on first use and shared from then on. A defaulted field such as confidence may be missing
// when a hit is read.
const json::Record<Hit>& Hit::json_record() {
  static const auto r = json::record<Hit>("Hit", json::field("node", &Hit::node), json::field("rel", &Hit::rel),
                                          json::field("depth", &Hit::depth),
                                          json::field("confidence", &Hit::confidence).defaulted(),
                                          json::field("via", &Hit::via));
  return r;
}
const json::Record<Omitted>& Omitted::json_record() {
  static const auto r = json::record<Omitted>("Omitted", json::field("ambiguous", &Omitted::ambiguous));
  return r;
}
const json::Record<CallerMatch>& CallerMatch::json_record() {
  static const auto r = json::record<CallerMatch>("CallerMatch", json::field("symbol", &CallerMatch::symbol),
                                                  json::field("hits", &CallerMatch::hits));
  return r;
}
const json::Record<CallersOut>& CallersOut::json_record() {
  static const auto r = json::record<CallersOut>("CallersOut", json::field("query", &CallersOut::query),
                                                 json::field("matches", &CallersOut::matches),
                                                 json::field("omitted", &CallersOut::omitted));
  return r;
}
const json::Record<DirCount>& DirCount::json_record() {
  static const auto r =
      json::record<DirCount>("DirCount", json::field("dir", &DirCount::dir), json::field("count", &DirCount::count));
  return r;
}
const json::Record<ScopeCount>& ScopeCount::json_record() {
  static const auto r = json::record<ScopeCount>("ScopeCount", json::field("scope", &ScopeCount::scope),
                                                 json::field("count", &ScopeCount::count));
  return r;
}
const json::Record<WorkItem>& WorkItem::json_record() {
  static const auto r = json::record<WorkItem>("WorkItem", json::field("node", &WorkItem::node),
                                               json::field("rel", &WorkItem::rel),
                                               json::field("viaFile", &WorkItem::via_file));
  return r;
}
const json::Record<ImpactOut>& ImpactOut::json_record() {
  static const auto r = json::record<ImpactOut>(
      "ImpactOut", json::field("seeds", &ImpactOut::seeds), json::field("affected", &ImpactOut::affected),
      json::field("byDir", &ImpactOut::by_dir), json::field("byScope", &ImpactOut::by_scope),
      json::field("work", &ImpactOut::work), json::field("omitted", &ImpactOut::omitted));
  return r;
}

std::optional<Hit> hit(const std::shared_ptr<const graph::Graph>& g, const WalkHit& h, bool) {
  const auto* n = h.node ? h.node : g->node(h.id);
  if (!n) return std::nullopt;
  // This shared_ptr points at the node but shares ownership of the whole graph, so no node is
  // copied and the graph lives as long as the hit. The borrowed texts are copied into strings.
  return Hit{std::shared_ptr<const graph::NodeLite>(g, n), std::string(h.rel), h.depth,
             h.confidence ? std::optional<std::string>(*h.confidence) : std::nullopt, std::string(h.via)};
}

namespace {

Result<GraphHandle> traverse_open(std::string_view project, TraverseHost& host) {
  auto h = host.open_graph(project);
  if (!h) return std::unexpected(h.error());
  // Checked once here, so callers and impact may dereference both pointers freely.
  if (!h->graph || !h->store) return fail("kg engine graph lock poisoned");
  return h;
}

json::Value traverse_symbol_ref(const graph::NodeLite& n) {
  json::Value v = json::to_value(n);
  auto* o = v.get_object();
  auto path = graph::origin_text(n.origin, "path");
  auto line = graph::origin_int(n.origin, "line");
  auto end = graph::origin_int(n.origin, "endLine");
  // The three keys are present in every reference; a value the origin lacks becomes null.
  o->push_back("path", path ? json::Value(*path) : json::Value());
  o->push_back("line", line ? json::Value(*line) : json::Value());
  o->push_back("endLine", end ? json::Value(*end) : json::Value());
  return v;
}

// One unsigned decimal part of a hunk range, after one optional "+".
std::optional<std::uint64_t> traverse_range_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes no "+" itself, hence the strip above. It must consume the whole text: "12"
  // gives 12, while "12x", "-3" or a number beyond 64 bits gives none.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::vector<std::string>> resolve_symbol(const GraphHandle& h, const std::string& name,
                                                const std::optional<std::string>& prefix) {
  // The graph supplies the name index; the callback lets it fetch full nodes from the store.
  auto names = h.graph->symbol_names(
      [&](const std::vector<std::string>& ids) -> Result<std::vector<model::Node>> {
        auto full = h.store->nodes(ids);
        if (!full) return std::unexpected(full.error());
        return std::move(*full);
      });
  if (!names) return std::unexpected(names.error());
  const auto pick = [&](const auto& index, std::string_view key) {
    std::vector<std::string> ids;
    auto it = index.find(key);
    if (it == index.end()) return ids;
    for (auto id : it->second) {
      if (prefix) {
        const auto* n = h.graph->node(id);
        auto p = n ? graph::origin_text(n->origin, "path") : std::nullopt;
        // A plain text prefix, not a folder test: "src/a" also accepts "src/ab.cpp". A node
        // without an origin path fails it.
        if (!p || !p->starts_with(*prefix)) continue;
      }
      ids.emplace_back(id);
      // Only ids that passed the prefix count toward the five.
      if (ids.size() == 5) break;  // the lists are in id order
    }
    return ids;
  };
  auto ids = pick((*names)->exact, name);
  // The fallback also runs when exact matches exist but all lie outside the prefix.
  if (ids.empty()) ids = pick((*names)->lower, text::to_lower(name));
  return ids;
}

Result<CallersOut> callers(std::string_view project, TraverseHost& host, const CallersRequest& req) {
  auto h = traverse_open(project, host);
  if (!h) return std::unexpected(h.error());
  const auto& g = *h->graph;
  CallersOut out;
  out.query = req.symbol ? *req.symbol : req.id ? *req.id : std::string();
  std::vector<std::string> candidates;
  // An id takes precedence over a symbol name. An unknown id is no error and gives an empty match
  // list, while a node of another kind is refused.
  if (req.id) {
    if (const auto* n = g.node(*req.id)) {
      if (n->kind != "symbol") return fail("'" + *req.id + "' is not a symbol node");
      candidates.push_back(*req.id);
    }
  } else {
    std::string name(text::trim(req.symbol ? *req.symbol : std::string()));
    if (name.empty()) return fail("kg/callers needs a `symbol` name or a node `id`");
    auto r = resolve_symbol(*h, name, req.path);
    if (!r) return std::unexpected(r.error());
    candidates = std::move(*r);
  }
  // The limit applies to each candidate's walk, so five candidates may return up to 2500 hits
  // together.
  std::size_t limit = std::clamp<std::size_t>(req.limit, 1, 500);
  for (const auto& c : candidates) {
    const auto* n = g.node(c);
    if (!n) continue;
    // Walking candidates one by one keeps their hits apart: a caller of two symbols with the same
    // name appears under both, and an ambiguous node may be counted for each.
    auto w = walk(g, {c}, req.outgoing, code_relations(), req.depth_limited, req.depth, limit, req.include_inferred,
                  req.include_ambiguous);
    out.omitted.ambiguous += w.ambiguous;
    CallerMatch m{traverse_symbol_ref(*n), {}};
    m.hits.reserve(w.hits.size());
    for (const auto& wh : w.hits)
      if (auto x = hit(h->graph, wh, req.outgoing)) m.hits.push_back(std::move(*x));
    out.matches.push_back(std::move(m));
  }
  return out;
}

std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> diff_ranges(std::string_view diff) {
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> out;
  std::optional<std::string> file;
  while (!diff.empty()) {
    auto nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    diff = nl == std::string_view::npos ? std::string_view() : diff.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 4 && line.starts_with("+++ ")) {
      std::string_view rest = line.substr(4);
      if (rest == "/dev/null") {
        // A deleted file has no new name; forgetting the previous one keeps its hunks from being
        // booked there.
        file.reset();
      } else {
        if (rest.starts_with("b/")) rest.remove_prefix(2);
        file = std::string(rest);
      }
    } else if (line.size() >= 3 && line.starts_with("@@ ")) {
      auto at = line.find(" +");
      if (at == std::string_view::npos) continue;
      std::string_view rest = line.substr(at + 2);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string_view token = rest.substr(0, sp);
      auto comma = token.find(',');
      auto start = traverse_range_part(token.substr(0, comma));
      // A range without a comma covers one line: "+7" gives 7 to 7.
      std::optional<std::uint64_t> count = 1;
      if (comma != std::string_view::npos) count = traverse_range_part(token.substr(comma + 1));
      // A count of zero means the hunk adds no lines. Skipping it also keeps start + count - 1
      // from wrapping below zero for "+0,0".
      if (!start || !count || *count == 0 || !file) continue;
      out.emplace_back(*file, std::make_pair(*start, *start + *count - 1));
    }
  }
  return out;
}

// Joins two sources: every symbol in a requested path, and symbols whose lines overlap the diff.
// With paths given, the diff is asked for only when there is a base too, and its symbols are not
// narrowed to those paths.
std::set<std::string> touched_symbols(const graph::Graph& g, const std::optional<std::filesystem::path>& repo,
                                      TraverseHost& host, const ImpactRequest& req) {
  std::set<std::string> touched;
  if (!req.paths.empty()) {
    for (const auto& [id, n] : g.nodes()) {
      if (n.kind != "symbol") continue;
      auto p = graph::origin_text(n.origin, "path");
      if (p && traverse_holds(req.paths, *p)) touched.insert(id);
    }
    if (!repo || !req.base) return touched;
  } else if (!repo) {
    return touched;
  }
  auto diff = host.git_diff(*repo, req.base);
  // A failed diff is not reported; symbols already chosen by path still count.
  if (!diff) return touched;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
  for (auto& [f, r] : diff_ranges(*diff)) ranges[f].push_back(r);
  if (ranges.empty()) return touched;
  for (const auto& [id, n] : g.nodes()) {
    if (n.kind != "symbol") continue;
    auto p = graph::origin_text(n.origin, "path");
    if (!p) continue;
    auto it = ranges.find(*p);
    if (it == ranges.end()) continue;
    auto line = graph::origin_int(n.origin, "line");
    auto end = graph::origin_int(n.origin, "endLine");
    if (!line || !end) continue;
    // Negative lines are raised to 0 first, since a direct cast would turn them into huge values.
    std::uint64_t lo = static_cast<std::uint64_t>(std::max<std::int64_t>(*line, 0));
    std::uint64_t hi = static_cast<std::uint64_t>(std::max<std::int64_t>(*end, 0));
    for (const auto& [s, e] : it->second)
      if (e >= lo && hi >= s) {
        touched.insert(id);
        break;
      }
  }
  return touched;
}

Result<ImpactOut> impact(std::string_view project, TraverseHost& host, const ImpactRequest& req) {
  auto h = traverse_open(project, host);
  if (!h) return std::unexpected(h.error());
  const auto& g = *h->graph;
  auto repo = host.repo_folder(project);
  auto touched = touched_symbols(g, repo, host, req);
  ImpactOut out;
  std::vector<std::string> starts;
  for (const auto& id : touched)
    if (const auto* n = g.node(id)) {
      out.seeds.push_back(*n);
      starts.push_back(id);
    } else {
      starts.push_back(id);
    }
  // File nodes join the starts, so links that end at the file itself are followed too. They are
  // not added to the seeds.
  for (const auto& p : req.paths) {
    std::string fid = "file:" + p;
    if (g.node(fid) && !traverse_holds(starts, fid)) starts.push_back(fid);
  }
  // A requested depth of 0 becomes 1 and 9 becomes 3. The walk follows incoming links, from the
  // touched code to what depends on it.
  std::uint8_t depth = std::clamp<std::uint8_t>(req.depth, 1, 3);
  auto w = walk(g, starts, false, code_relations(), true, depth, 2000, req.include_inferred, req.include_ambiguous);
  for (const auto& wh : w.hits)
    if (auto x = hit(h->graph, wh, false)) out.affected.push_back(std::move(*x));
  out.omitted.ambiguous = w.ambiguous;

  // The ordered map lists folders by name. Hits without an origin path are left out, so the counts
  // may sum to less than the number affected.
  std::map<std::string, std::uint64_t> dirs;
  for (const auto& a : out.affected)
    if (auto p = graph::origin_text(a.node->origin, "path")) ++dirs[graph::dir_of(*p)];
  for (auto& [d, c] : dirs) out.by_dir.push_back(DirCount{d, c});

  std::vector<std::string> hit_ids;
  for (const auto& a : out.affected) hit_ids.push_back(a.node->id);
  // Scopes come from the store's full nodes. If that load fails, by_scope stays empty and the rest
  // of the answer stands.
  if (auto full = h->store->nodes(hit_ids)) {
    std::map<std::string, std::uint64_t> scopes;
    for (const auto& n : *full) {
      const auto* s = n.props.find("scope");
      if (s && s->is_string()) ++scopes[s->as_string()];
    }
    for (auto& [s, c] : scopes) out.by_scope.push_back(ScopeCount{s, c});
  }

  if (req.include_work) {
    std::set<std::string> files;
    auto add_file = [&](const graph::NodeLite& n) {
      if (auto p = graph::origin_text(n.origin, "path")) files.insert("file:" + *p);
    };
    for (const auto& s : out.seeds) add_file(s);
    for (const auto& a : out.affected) add_file(*a.node);
    // Work linked to several files is listed once, under the first file in id order, with incoming
    // links tried before outgoing ones.
    std::set<std::string> taken;
    for (const auto& fid : files) {
      if (out.work.size() >= 500) break;
      if (!g.node(fid)) continue;
      for (bool outgoing : {false, true}) {
        for (const auto& l : g.links(fid, outgoing)) {
          // This leaves only the link loop; the same test at the top of the file loop then ends
          // the search.
          if (out.work.size() >= 500) break;
          if (!traverse_holds(work_links(), l.rel)) continue;
          const auto* n = g.node(l.other);
          if (!n || !traverse_holds(work_kinds(), n->kind)) continue;
          // Closed work is dropped, so only open items use up the 500 places.
          if (graph::status_closed(n->status) || taken.contains(n->id)) continue;
          taken.insert(n->id);
          out.work.push_back(WorkItem{*n, l.rel, fid});
        }
      }
    }
  }
  return out;
}

}  // namespace rez::traverse
