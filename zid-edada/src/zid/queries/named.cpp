/*
 * Answers a fixed set of graph queries by name. run_named checks the name, relations, kinds and
 * statuses against the registry before it takes the connection; orphans and path then answer on
 * their own branches. The other queries share one course: resolve the start nodes, settle
 * directions and relations in a DirRels, walk with named_reach, sort and cut the hits, then load
 * their nodes and edges. The depths kept in Reach tie the passes together, since the later ones
 * read edges afresh and tell by depth which of them led from one level to the next.
 */
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "zid/queries/queries.hpp"
#include "zid/registry/registry.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::queries {

using K = QueryError::Kind;
using store::store_db::Stmt;
using sqlite::Conn;

namespace {

// Which edges a walk may take from a node: out follows src to dst, in follows dst to src. An
// absent list admits all relations in that direction, whereas a list that is present but empty
// admits none.
struct DirRels {
  std::optional<std::vector<std::string>> out_rels, in_rels;
  bool out = true, in = true;
  bool may_out(const std::string& rel) const {
    return out && (!out_rels || std::find(out_rels->begin(), out_rels->end(), rel) != out_rels->end());
  }
  bool may_in(const std::string& rel) const {
    return in && (!in_rels || std::find(in_rels->begin(), in_rels->end(), rel) != in_rels->end());
  }
};

// Each list is held as JSON text, ready to bind for json_each. An absent one binds as NULL, which
// the SQL reads as no condition.
struct Filter {
  std::optional<std::string> kinds, statuses;
};

// What a walk found: the least depth of each node reached, with the seeds at 0, the ids that also
// passed the result filter, and whether the row cap was met.
struct Reach {
  std::map<std::string, std::int64_t> depth;
  std::set<std::string> matched;
  bool valve = false;
};

// The member order follows the column order of the SELECT in named_touching, which fills this by
// position; change both together.
struct EdgeRow {
  std::string src, dst, rel;
  double weight = 1;
  std::string props, source;
  std::optional<std::string> created_by, via;
};

QueryError named_error(K k, std::string m) { return QueryError{k, std::move(m)}; }

std::optional<std::string> named_list(const std::optional<std::vector<std::string>>& l) {
  return l ? std::optional<std::string>(json_list(*l)) : std::nullopt;
}

// Turns request lists into a Filter. The words pending, done and closed widen to the registry's
// groups, and other statuses stand for themselves, lowercased because the SQL compares them with
// lower(n.status). The set drops statuses that two groups or entries share.
Filter named_filter(const std::vector<std::string>& kinds, const std::vector<std::string>& status) {
  Filter f;
  if (!kinds.empty()) f.kinds = json_list(kinds);
  if (status.empty()) return f;
  std::set<std::string> out;
  const registry::StatusVocab& v = registry::get().status;
  for (const std::string& raw : status) {
    const std::string s = text::to_lower(text::trim(raw));
    // One blank or 'any' entry lifts the status condition altogether, whatever else the list
    // names; the kinds stay in force.
    if (s.empty() || s == "any") return Filter{f.kinds, std::nullopt};
    const auto& group = s == "pending" ? v.pending : s == "done" ? v.done : s == "closed" ? v.closed : std::vector<std::string>{};
    if (s == "pending" || s == "done" || s == "closed") out.insert(group.begin(), group.end());
    else out.insert(s);
  }
  f.statuses = json_list(std::vector<std::string>(out.begin(), out.end()));
  return f;
}

EdgeStep named_step(const EdgeRow& e, bool outgoing) {
  EdgeStep s;
  s.rel = e.rel;
  s.src = e.src;
  s.dst = e.dst;
  s.outgoing = outgoing;
  s.weight = e.weight;
  auto p = json::parse(e.props);
  // Props that do not parse, or parse to something other than an object, leave the step's props at
  // their default and do not fail the query.
  if (p && p->is_object()) s.props = std::move(*p->get_object());
  s.source = e.source;
  s.created_by = e.created_by;
  s.via = e.via;
  return s;
}

// Reads the live edges with at least one end in ids, where both end nodes are live too. The fixed
// order matters to callers: named_hit_edges relies on it to keep duplicates adjacent, and the path
// search for a stable choice between equals.
Result<std::vector<EdgeRow>> named_touching(Conn& c, const std::vector<std::string>& ids) {
  auto st = c.cached(
      "SELECT e.src, e.dst, e.rel, e.weight, e.props, e.source, e.created_by, e.via FROM edges e JOIN nodes s ON s.id = "
      "e.src AND s.removed = 0 JOIN nodes t ON t.id = e.dst AND t.removed = 0\n"
      "WHERE e.removed = 0 AND (e.src IN (SELECT value FROM json_each(:ids)) OR e.dst IN (SELECT value FROM "
      "json_each(:ids)))\nORDER BY e.src, e.rel, e.dst");
  if (!st) return fail(sqlite::context_error("edges", st.error().text));
  // The name :ids stands twice in the text but is one parameter to SQLite, so a single bind at
  // index 1 serves both places.
  st->bind(1, json_list(ids));
  std::vector<EdgeRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("edges", row.error().text));
    if (!*row) break;
    out.push_back(EdgeRow{st->text(0), st->text(1), st->text(2), st->real(3), st->text(4), st->text(5),
                          st->opt_text(6), st->opt_text(7)});
  }
  return out;
}

// Walks outward from the seeds in one recursive statement. The traversal filter stops the walk
// from entering a node, while the result filter merely marks nodes in matched, so a walk can pass
// through a node that is not itself a hit. Seeds are exempt from the traversal filter.
Result<Reach> named_reach(Conn& c, const std::vector<std::string>& seeds, const DirRels& dr,
                                       std::uint32_t depth, const Filter& traversal, const Filter& result,
                                       bool inferred, bool ambiguous, std::uint64_t valve) {
  const std::string f =
      "(:rk IS NULL OR n.kind IN (SELECT value FROM json_each(:rk))) AND (:rs IS NULL OR lower(coalesce(n.status, '')) "
      "IN (SELECT value FROM json_each(:rs)))";
  // UNION drops repeated (id, depth) pairs, but a node met at depths 2 and 4 keeps both rows, so
  // MIN picks its depth and COUNT(*) gives its rows. A cycle keeps making rows with growing depth
  // until :maxd stops it. Seeds are never entered again and so stay at depth 0. The coalesce calls
  // keep edges that lack the property, as a NULL comparison would drop them. With :inf at 0,
  // inferred edges still count on the first hop (r.depth = 0) and are refused beyond it.
  auto st = c.cached(
      "WITH RECURSIVE\n"
      "seeds(id) AS (SELECT value FROM json_each(:seeds)),\n"
      "reach(id, depth) AS (\n"
      "SELECT n.id, 0 FROM nodes n WHERE n.removed = 0 AND n.id IN (SELECT id FROM seeds)\n"
      "UNION\n"
      "SELECT n.id, r.depth + 1\n"
      "FROM reach r\n"
      "JOIN edges e ON ((e.src = r.id AND :wo = 1 AND (:orl IS NULL OR e.rel IN (SELECT value FROM json_each(:orl))))\n"
      "OR (e.dst = r.id AND :wi = 1 AND (:irl IS NULL OR e.rel IN (SELECT value FROM json_each(:irl)))))\n"
      "JOIN nodes n ON n.id = CASE WHEN e.src = r.id THEN e.dst ELSE e.src END\n"
      "WHERE r.depth < :maxd AND e.removed = 0 AND n.removed = 0\n"
      "AND n.id NOT IN (SELECT id FROM seeds)\n"
      "AND (:tk IS NULL OR n.kind IN (SELECT value FROM json_each(:tk)))\n"
      "AND (:ts IS NULL OR lower(coalesce(n.status, '')) IN (SELECT value FROM json_each(:ts)))\n"
      "AND (:amb = 1 OR coalesce(json_type(e.props, '$.ambiguous'), '') != 'true')\n"
      "AND (:inf = 1 OR r.depth = 0\n"
      "OR coalesce(CASE WHEN json_type(e.props, '$.confidence') = 'text' THEN json_extract(e.props, '$.confidence') END, "
      "'') != 'inferred')\n"
      "LIMIT :valve\n"
      ")\n"
      "SELECT r.id, MIN(r.depth), COUNT(*), CASE WHEN " +
      f + " THEN 1 ELSE 0 END\nFROM reach r JOIN nodes n ON n.id = r.id GROUP BY r.id");
  if (!st) return fail(sqlite::context_error("query", st.error().text));
  sqlite3_stmt* raw = st->raw();
  // Parameters are bound by name because SQLite numbers them by first appearance in the text, so
  // an edit to the SQL would shift fixed indexes.
  auto at = [&](const char* name) { return sqlite3_bind_parameter_index(raw, name); };
  st->bind(at(":seeds"), json_list(seeds)).bind(at(":wo"), std::int64_t{dr.out}).bind(at(":wi"), std::int64_t{dr.in});
  st->bind(at(":orl"), named_list(dr.out_rels)).bind(at(":irl"), named_list(dr.in_rels));
  st->bind(at(":maxd"), static_cast<std::int64_t>(depth)).bind(at(":tk"), traversal.kinds).bind(at(":ts"), traversal.statuses);
  st->bind(at(":amb"), std::int64_t{ambiguous}).bind(at(":inf"), std::int64_t{inferred});
  // Capped at INT64_MAX since a larger value would turn negative in the cast, and SQLite takes a
  // negative LIMIT as no limit.
  st->bind(at(":valve"), static_cast<std::int64_t>(std::min<std::uint64_t>(valve, INT64_MAX)));
  st->bind(at(":rk"), result.kinds).bind(at(":rs"), result.statuses);
  Reach r;
  std::uint64_t rows = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("query", row.error().text));
    if (!*row) break;
    const std::string id = st->text(0);
    r.depth[id] = st->int64(1);
    // The per-node counts add up to the rows of the whole walk, seeds included, which is what
    // LIMIT counted. Three nodes with 1, 1 and 2 rows make 4, so a valve of 4 is reported as met.
    rows += static_cast<std::uint64_t>(st->int64(2));
    if (st->int64(3) == 1) r.matched.insert(id);
  }
  // Meeting the cap exactly counts as cut, because the row count alone cannot show whether more
  // rows were waiting.
  r.valve = valve <= rows;
  return r;
}

// Tells whether the depth limit hid something: true when a node at exactly this depth has an edge
// the walk could take to a node it did not reach. It knows directions and relations but no kind or
// status filter, so a caller that filtered its traversal cannot rely on it.
Result<bool> named_frontier(Conn& c, const Reach& r, const DirRels& dr, std::int64_t depth) {
  std::vector<std::string> frontier;
  for (const auto& [id, d] : r.depth)
    if (d == depth) frontier.push_back(id);
  // No node lies at the limit, so the walk ran out before it and the edge read can be spared.
  if (frontier.empty()) return false;
  auto edges = named_touching(c, frontier);
  if (!edges) return fail_with(std::move(edges.error()));
  const std::set<std::string> on(frontier.begin(), frontier.end());
  for (const EdgeRow& e : *edges) {
    if (on.contains(e.src) && dr.may_out(e.rel) && !r.depth.contains(e.dst)) return true;
    if (on.contains(e.dst) && dr.may_in(e.rel) && !r.depth.contains(e.src)) return true;
  }
  return false;
}

// Gives each hit on the page the edges that reach it from one level nearer the seeds. Edges within
// a level, or spanning other depth differences, are left out.
Result<std::map<std::string, std::vector<EdgeStep>>> named_hit_edges(Conn& c,
                                                                                  const std::vector<std::string>& page,
                                                                                  const Reach& r, const DirRels& dr) {
  auto edges = named_touching(c, page);
  if (!edges) return fail_with(std::move(edges.error()));
  const std::set<std::string> in_page(page.begin(), page.end());
  std::map<std::string, std::vector<EdgeStep>> out;
  auto depth_of = [&](const std::string& id) -> std::optional<std::int64_t> {
    auto it = r.depth.find(id);
    return it == r.depth.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  };
  for (const EdgeRow& e : *edges) {
    const auto ds = depth_of(e.src), dd = depth_of(e.dst);
    // The two tests cannot both hold for one edge, as the depths differ by one in opposite senses.
    // With src at depth 1 and dst at 2 the edge belongs to dst and was walked forward; with the
    // depths swapped it belongs to src and was walked backward.
    if (in_page.contains(e.dst) && dr.may_out(e.rel) && ds && dd && *dd == *ds + 1) out[e.dst].push_back(named_step(e, true));
    if (in_page.contains(e.src) && dr.may_in(e.rel) && ds && dd && *ds == *dd + 1) out[e.src].push_back(named_step(e, false));
  }
  for (auto& [_, list] : out) {
    // Sorted by the nearer end, then the relation. Callers that show one edge take the first, so
    // this order decides which one. The sort is stable, which leaves equal keys in
    // named_touching's order and so keeps rows of the same src, rel and dst side by side for
    // unique.
    std::stable_sort(list.begin(), list.end(), [](const EdgeStep& a, const EdgeStep& b) {
      const std::string& fa = a.outgoing ? a.src : a.dst;
      const std::string& fb = b.outgoing ? b.src : b.dst;
      if (fa != fb) return fa < fb;
      return a.rel < b.rel;
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const EdgeStep& a, const EdgeStep& b) {
                             return a.src == b.src && a.rel == b.rel && a.dst == b.dst;
                           }),
               list.end());
  }
  return out;
}

// Gives the pair (out, in). A missing or blank dir takes the caller's default; other words are
// refused, and the match is case-sensitive.
Result<std::pair<bool, bool>> named_dir(const std::optional<std::string>& dir, std::string_view dflt) {
  std::string d(dir ? text::trim(*dir) : std::string_view());
  if (d.empty()) d = std::string(dflt);
  if (d == "out") return std::pair{true, false};
  if (d == "in") return std::pair{false, true};
  if (d == "both") return std::pair{true, true};
  return fail("dir must be out, in or both, not '" + d + "'");
}

}  // namespace

// Each branch reports what cut its answer in limits.hit, and truncated follows from that. Bad
// requests and unknown nodes have error kinds of their own, while store errors come back as
// Internal.
Result<QueryAnswer, QueryError> run_named(sqlite_store::GraphStore& s, const QueryReq& req, std::uint64_t valve) {
  // Case, dashes and two other spellings are folded first, so 'Unfinished-Under' and 'unfinished'
  // both run as unfinished_under. The answer's query field carries the folded name.
  std::string name = text::to_lower(text::trim(req.name));
  std::replace(name.begin(), name.end(), '-', '_');
  if (name == "unfinished") name = "unfinished_under";
  if (name == "neighbors") name = "neighbours";
  static const std::vector<std::string> kNames = {"neighbours", "walk",    "path",           "impact",
                                                  "subtree",    "orphans", "unfinished_under"};
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end())
    return fail_with(named_error(K::BadRequest, "no such query '" + req.name + "': the queries are " + text::join(kNames)));
  // An absent limit means 200, and a given one is held to 1 through 2000, so 0 becomes 1 and 5000
  // becomes 2000.
  const std::uint64_t limit = std::min<std::uint64_t>(req.limit ? std::max<std::uint64_t>(*req.limit, 1) : 200, 2000);
  std::vector<std::string> rels;
  for (const std::string& raw : req.rels) {
    const std::string r(text::trim(raw));
    if (r.empty()) continue;
    if (!registry::rel(r))
      return fail_with(named_error(K::BadRequest, "'" + r +
                                                      "' is not a relation of the graph registry (see kg-registry.json: "
                                                      "part_of, contains, implements, depends_on, calls, ...)"));
    // Repeats are dropped while the order given is kept. If only blank entries came in, rels stays
    // empty and the query's own default applies.
    if (std::find(rels.begin(), rels.end(), r) == rels.end()) rels.push_back(r);
  }
  for (const std::string& k : req.kinds)
    if (!registry::kind(text::trim(k)))
      return fail_with(named_error(K::BadRequest, "'" + std::string(text::trim(k)) +
                                                      "' is not a kind of the graph registry (kg-registry.json: task, "
                                                      "epic, story, feature, page, file, symbol, commit, person, ...)"));
  const registry::Registry& reg = registry::get();
  for (const std::string& raw : req.status) {
    const std::string st = text::to_lower(text::trim(raw));
    // Blank, 'any' and the three group words pass here because named_filter gives them a meaning;
    // other words must be in a registry group or among the statuses of some kind.
    bool ok = st.empty() || st == "any" || st == "pending" || st == "done" || st == "closed" ||
              reg.status.is_pending(st) || reg.status.is_done(st) || reg.status.is_closed(st);
    for (const auto& k : reg.kinds) ok = ok || std::find(k.statuses.begin(), k.statuses.end(), st) != k.statuses.end();
    if (!ok)
      return fail_with(named_error(K::BadRequest, "'" + st +
                                                      "' is not a status of the graph registry: use pending, done or "
                                                      "closed, or a status of the kind (todo, doing, review, done, "
                                                      "planned, building, ...)"));
  }
  // Not const, since unfinished_under replaces it below when the request names no status.
  Filter result = named_filter(req.kinds, req.status);
  auto lim = [&](std::uint32_t d, std::uint64_t l, std::vector<std::string> hit) {
    QueryLimits q;
    q.depth = d;
    q.limit = l;
    q.hit = std::move(hit);
    return q;
  };

  return s.with_conn([&](Conn& c) -> Result<QueryAnswer, QueryError> {
    auto internal = [](std::string m) { return fail_with(named_error(K::Internal, std::move(m))); };
    QueryAnswer ans;
    ans.query = name;
    if (name == "orphans") {
      // An orphan has no live edge to a live node, so edges to removed nodes do not count. An edge
      // from a node to itself does count, because its other end is the live node itself. When
      // relations are given, only edges of those matter.
      const std::string o =
          "n.removed = 0\nAND (:rk IS NULL OR n.kind IN (SELECT value FROM json_each(:rk)))\nAND (:rs IS NULL OR "
          "lower(coalesce(n.status, '')) IN (SELECT value FROM json_each(:rs)))\nAND NOT EXISTS (\nSELECT 1 FROM edges e "
          "JOIN nodes o ON o.id = CASE WHEN e.src = n.id THEN e.dst ELSE e.src END AND o.removed = 0\nWHERE e.removed = "
          "0 AND (e.src = n.id OR e.dst = n.id)\nAND (:rels IS NULL OR e.rel IN (SELECT value FROM json_each(:rels))))";
      auto bind = [&](Stmt& st) {
        sqlite3_stmt* raw = st.raw();
        st.bind(sqlite3_bind_parameter_index(raw, ":rk"), result.kinds);
        st.bind(sqlite3_bind_parameter_index(raw, ":rs"), result.statuses);
        st.bind(sqlite3_bind_parameter_index(raw, ":rels"), rels.empty() ? std::optional<std::string>() : json_list(rels));
        // The counting statement has no :limit, for which SQLite returns index 0, so one binder
        // serves both statements.
        if (int i = sqlite3_bind_parameter_index(raw, ":limit"); i > 0) st.bind(i, static_cast<std::int64_t>(limit));
      };
      auto cnt = c.prepare("SELECT count(*) FROM nodes n WHERE " + o);
      if (!cnt) return internal(sqlite::context_error("orphans", cnt.error().text));
      bind(*cnt);
      auto crow = cnt->step();
      if (!crow) return internal(sqlite::context_error("orphans", crow.error().text));
      ans.total = static_cast<std::uint64_t>(cnt->int64(0));
      auto rows = c.prepare(
          "SELECT n.id, n.kind, n.family, n.title, n.summary, n.status, n.source, n.locator, n.updated_at FROM nodes n "
          "WHERE " +
          o + " ORDER BY n.id LIMIT :limit");
      if (!rows) return internal(sqlite::context_error("orphans", rows.error().text));
      bind(*rows);
      for (;;) {
        auto row = rows->step();
        if (!row) return internal(sqlite::context_error("orphans", row.error().text));
        if (!*row) break;
        ans.hits.push_back(QueryHit{sqlite::node_row_from(*rows), 0, std::nullopt, {}});
      }
      ans.truncated = limit < ans.total;
      ans.limits = lim(0, limit, ans.truncated ? std::vector<std::string>{"limit"} : std::vector<std::string>{});
      return ans;
    }
    if (name == "path") {
      const std::string from(text::trim(req.from.value_or(""))), to(text::trim(req.to.value_or("")));
      if (from.empty() || to.empty())
        return fail_with(named_error(K::BadRequest, "path needs 'from' and 'to' (node ids)"));
      auto ends = nodes_by_ids(c, {from, to});
      if (!ends) return internal(ends.error().message);
      for (const std::string& id : {from, to})
        if (!ends->contains(id)) return fail_with(named_error(K::UnknownNode, "no such node: " + id));
      auto dir = named_dir(req.dir, "both");
      if (!dir) return fail_with(named_error(K::BadRequest, dir.error().message));
      DirRels dr;
      dr.out = dir->first;
      dr.in = dir->second;
      // The same relations hold in both directions here; with none given, both lists stay absent
      // and admit any relation.
      if (!rels.empty()) dr.out_rels = dr.in_rels = rels;
      // The default depth is 4 when edges may be taken both ways and 6 for one way. A requested 0
      // becomes 1, and requests above 32 are cut to 32, with the uncut number kept to name the
      // limit later.
      const std::uint32_t requested = req.depth ? std::max<std::uint32_t>(*req.depth, 1) : (dr.out && dr.in ? 4 : 6);
      const std::uint32_t depth = std::min<std::uint32_t>(requested, 32);
      // The request's filter serves as the traversal filter, so it binds the nodes between and
      // 'to' as well, but not 'from'. If 'to' fails it, no path is found.
      auto r = named_reach(c, {from}, dr, depth, result, Filter{}, true, true, valve);
      if (!r) return internal(r.error().message);
      ans.seeds = {from, to};
      ans.limits = lim(depth, 0, {});
      if (!r->depth.contains(to)) {
        if (r->valve) ans.limits.hit.push_back("valve");
        // named_frontier ignores node filters, so under one it would take a node the filter kept
        // out for one beyond the depth limit. The check is made only for an unfiltered walk.
        if (!result.kinds && !result.statuses) {
          auto more = named_frontier(c, *r, dr, depth);
          if (!more) return internal(more.error().message);
          if (*more) ans.limits.hit.push_back(requested > 32 ? "maxDepth" : "depth");
        }
        ans.found = false;
        ans.path = std::vector<PathStep>{};
        ans.truncated = !ans.limits.hit.empty();
        return ans;
      }
      std::vector<std::pair<std::string, std::optional<EdgeStep>>> chain;
      std::string cur = to;
      // Goes back from 'to', one level per round, to a neighbour whose depth is d - 1, until depth
      // 0 is reached. When 'from' and 'to' are the same node the loop does not run and the path is
      // that one node.
      for (std::int64_t d = r->depth[to]; d > 0; --d) {
        auto edges = named_touching(c, {cur});
        if (!edges) return internal(edges.error().message);
        std::optional<EdgeStep> best;
        std::string best_far;
        for (const EdgeRow& e : *edges) {
          std::optional<EdgeStep> cand;
          std::string far;
          if (e.dst == cur && dr.may_out(e.rel) && r->depth.contains(e.src) && r->depth[e.src] == d - 1) {
            cand = named_step(e, true);
            far = e.src;
          } else if (e.src == cur && dr.may_in(e.rel) && r->depth.contains(e.dst) && r->depth[e.dst] == d - 1) {
            cand = named_step(e, false);
            far = e.dst;
          }
          // Among equally short ways back, the smallest neighbour id wins and then the smallest
          // relation, so the same graph gives the same path.
          if (cand && (!best || far < best_far || (far == best_far && cand->rel < best->rel))) {
            best = cand;
            best_far = far;
          }
        }
        if (!best) {
          // A walk cut by the valve may lack rows that tie cur to a neighbour one level nearer, so
          // this counts as not found. In an uncut walk the missing link is an internal error.
          if (r->valve) {
            ans.found = false;
            ans.path = std::vector<PathStep>{};
            ans.limits.hit = {"valve"};
            ans.truncated = true;
            return ans;
          }
          return internal("path: no edge back from " + cur + " at depth " + std::to_string(d));
        }
        // Each entry pairs a node with the edge that led to it. For a to b to c the chain is built
        // as c, b, a and reversed afterwards; the start node has no edge.
        chain.emplace_back(cur, best);
        cur = best_far;
      }
      chain.emplace_back(cur, std::nullopt);
      std::reverse(chain.begin(), chain.end());
      std::vector<std::string> ids;
      for (const auto& [id, _] : chain) ids.push_back(id);
      auto nodes = nodes_by_ids(c, ids);
      if (!nodes) return internal(nodes.error().message);
      std::vector<PathStep> steps;
      for (auto& [id, edge] : chain) {
        auto it = nodes->find(id);
        if (it == nodes->end()) return internal("path: node " + id + " vanished");
        steps.push_back(PathStep{it->second, edge});
      }
      // Counts nodes, not edges: a path over two edges has a total of 3.
      ans.total = steps.size();
      ans.path = std::move(steps);
      ans.found = true;
      return ans;
    }

    std::vector<std::string> starts;
    if (req.id && !text::trim(*req.id).empty()) starts.emplace_back(text::trim(*req.id));
    for (const std::string& id : req.ids)
      if (!text::trim(id).empty()) starts.emplace_back(text::trim(id));
    // Sorting and dropping repeats comes before the 500 check, so the cap is on distinct ids, and
    // seeds and missing come out in id order.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    if (starts.empty()) return fail_with(named_error(K::BadRequest, name + " starts from a node: give 'id' (or 'ids')"));
    if (starts.size() > 500) return fail_with(named_error(K::BadRequest, "at most 500 start nodes"));
    auto found = nodes_by_ids(c, starts);
    if (!found) return internal(found.error().message);
    // Unknown ids go to missing and the query runs on the rest; it fails only when none is known.
    for (const std::string& id : starts) (found->contains(id) ? ans.seeds : ans.missing).push_back(id);
    if (ans.seeds.empty()) return fail_with(named_error(K::UnknownNode, "no such node: " + text::join(starts)));

    DirRels dr;
    std::uint32_t dflt = 1;
    const bool tree = name == "subtree" || name == "unfinished_under";
    if (name == "impact") {
      // Impact asks what depends on the seeds, so it follows edges from dst to src alone and does
      // not read the request's dir.
      dr.out = false;
      dr.in = true;
      dr.in_rels = rels.empty() ? std::vector<std::string>{"calls", "imports", "references", "implements", "extends", "uses", "depends_on"} : rels;
      dflt = 3;
    } else if (tree && rels.empty()) {
      // Both lists lead downward: out along 'contains' and its like, and backward along 'part_of',
      // whose src is the smaller part. The request's dir is not read here; a subtree query that
      // names relations takes the next branch, where it is.
      dr.out_rels = std::vector<std::string>{"contains", "parent_of", "has_page", "has_tab", "has_section", "has_feature"};
      dr.in_rels = std::vector<std::string>{"part_of"};
      dflt = 8;
    } else {
      auto dir = named_dir(req.dir, name == "neighbours" ? "both" : "out");
      if (!dir) return fail_with(named_error(K::BadRequest, dir.error().message));
      dr.out = dir->first;
      dr.in = dir->second;
      if (!rels.empty()) dr.out_rels = dr.in_rels = rels;
      // A walk defaults to 3 levels one way but 2 both ways; a tree query gets here only with
      // relations given and keeps its 8.
      dflt = name == "neighbours" ? 1 : tree ? 8 : (dr.out && dr.in ? 2 : 3);
    }
    if (name == "unfinished_under" && req.status.empty()) result = named_filter(req.kinds, {"pending"});
    const std::uint32_t requested = req.depth ? std::max<std::uint32_t>(*req.depth, 1) : dflt;
    const std::uint32_t depth = std::min<std::uint32_t>(requested, 32);
    const bool inferred = name == "impact" ? req.include_inferred : true;
    const bool ambiguous = name == "impact" ? req.include_ambiguous : true;
    // The traversal filter is left empty and the request's filter only marks hits, so a pending
    // task below a finished parent is still found.
    auto r = named_reach(c, ans.seeds, dr, depth, Filter{}, result, inferred, ambiguous, valve);
    if (!r) return internal(r.error().message);
    std::vector<std::pair<std::int64_t, std::string>> hits;
    // Depth 0 holds the seeds, which are not hits of their own query. Pairs sort by depth and then
    // id, so the cut to the limit keeps the nearest nodes, and total is taken before that cut.
    for (const auto& [id, d] : r->depth)
      if (d >= 1 && r->matched.contains(id)) hits.emplace_back(d, id);
    std::sort(hits.begin(), hits.end());
    ans.total = hits.size();
    if (hits.size() > limit) hits.resize(limit);
    std::vector<std::string> page;
    for (const auto& [_, id] : hits) page.push_back(id);
    auto nodes = nodes_by_ids(c, page);
    if (!nodes) return internal(nodes.error().message);
    auto edges = named_hit_edges(c, page, *r, dr);
    if (!edges) return internal(edges.error().message);
    for (const auto& [d, id] : hits) {
      auto it = nodes->find(id);
      if (it == nodes->end()) continue;
      QueryHit h{it->second, static_cast<std::uint32_t>(d), std::nullopt, (*edges)[id]};
      // Neighbours shows all the edges that join a hit to the nearer level; the other queries keep
      // the first in named_hit_edges' order, and from names its nearer end.
      if (name != "neighbours" && h.edges.size() > 1) h.edges.resize(1);
      if (!h.edges.empty()) h.from = h.edges[0].outgoing ? h.edges[0].src : h.edges[0].dst;
      ans.hits.push_back(std::move(h));
    }
    ans.limits = lim(depth, limit, {});
    if (limit < ans.total) ans.limits.hit.push_back("limit");
    if (r->valve) ans.limits.hit.push_back("valve");
    // Neighbours without a depth asks for one level by definition, so nodes beyond it do not make
    // the answer truncated.
    if (!(name == "neighbours" && !req.depth)) {
      auto more = named_frontier(c, *r, dr, depth);
      if (!more) return internal(more.error().message);
      // A request for 40 runs at 32 and reports maxDepth, as a larger depth would change nothing;
      // one for 5 reports depth, which the caller can raise.
      if (*more) ans.limits.hit.push_back(requested > 32 ? "maxDepth" : "depth");
    }
    ans.truncated = !ans.limits.hit.empty();
    return ans;
  });
}

}  // namespace rez::queries
