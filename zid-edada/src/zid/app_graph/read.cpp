// The node list, one node with its neighbours, and the focus view.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/text/text.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {

using store::store_db::Stmt;

// The static record is built on the first call and shared by later ones. It ties JSON keys to
// members, and the two can differ in spelling, as "edgeTypes" does from edge_types; renaming a key
// changes what clients must send.
const json::Record<FocusQuery>& FocusQuery::json_record() {
  static const auto r = json::record<FocusQuery>(
      "FocusQuery", json::field("generation", &FocusQuery::generation).defaulted(),
      json::field("ids", &FocusQuery::ids).defaulted(), json::field("id", &FocusQuery::id).defaulted(),
      json::field("hops", &FocusQuery::hops).defaulted(), json::field("limit", &FocusQuery::limit).defaulted(),
      json::field("types", &FocusQuery::types).defaulted(),
      json::field("edgeTypes", &FocusQuery::edge_types).defaulted(), json::field("dir", &FocusQuery::dir).defaulted());
  return r;
}

const json::Record<NodesQuery>& NodesQuery::json_record() {
  static const auto r = json::record<NodesQuery>(
      "NodesQuery", json::field("generation", &NodesQuery::generation).defaulted(),
      json::field("type", &NodesQuery::type).defaulted(), json::field("q", &NodesQuery::q).defaulted(),
      json::field("layer", &NodesQuery::layer).defaulted(), json::field("complexity", &NodesQuery::complexity).defaulted(),
      json::field("sourceProject", &NodesQuery::source_project).defaulted(),
      json::field("filePath", &NodesQuery::file_path).defaulted(),
      json::field("pathPrefix", &NodesQuery::path_prefix).defaulted(),
      json::field("source", &NodesQuery::source).defaulted(),
      json::field("includeRetired", &NodesQuery::include_retired).defaulted(),
      json::field("limit", &NodesQuery::limit).defaulted(), json::field("offset", &NodesQuery::offset).defaulted());
  return r;
}

const json::Record<NeighboursQuery>& NeighboursQuery::json_record() {
  static const auto r = json::record<NeighboursQuery>(
      "NeighboursQuery", json::field("generation", &NeighboursQuery::generation).defaulted(),
      json::field("hops", &NeighboursQuery::hops).defaulted(), json::field("limit", &NeighboursQuery::limit).defaulted(),
      json::field("dir", &NeighboursQuery::dir).defaulted());
  return r;
}

const json::Record<MapQuery>& MapQuery::json_record() {
  static const auto r = json::record<MapQuery>(
      "MapQuery", json::field("generation", &MapQuery::generation).defaulted(),
      json::field("path", &MapQuery::path).defaulted(), json::field("node", &MapQuery::node).defaulted(),
      json::field("limit", &MapQuery::limit).defaulted());
  return r;
}

namespace {

// Errors in the request's own values go through here, so they share status 400 and the code
// "bad_request".
ApiError read_bad(std::string m) { return ApiError::make(400, "bad_request", std::move(m)); }

// Makes a blank value the same as an absent one, so a filter given as "  " does not restrict the
// list.
std::optional<std::string> read_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only a given value is clamped; the default is returned as it is. With a default of 50 and a
// maximum of 500, an absent value gives 50, 0 gives 1 and 9999 gives 500.
std::uint64_t read_bounded(const std::optional<std::uint64_t>& v, std::uint64_t dflt, std::uint64_t most) {
  if (!v) return dflt;
  return std::clamp<std::uint64_t>(*v, 1, most);
}

bool read_is_node_type(std::string_view t) {
  const auto& all = node_types();
  return std::find(all.begin(), all.end(), t) != all.end();
}

ApiError read_not_a_type(std::string_view t) {
  return read_bad("'" + std::string(t) + "' is not a node type (types: " + text::join(node_types()) + ")");
}

// The white-space separated words of a text.
std::vector<std::string> read_words(std::string_view s) {
  // Walks by code point, so white space outside ASCII splits words too. Bytes that do not decode
  // are kept as part of the current word.
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t at = 0; at < s.size();) {
    const auto d = text::decode_step(s.substr(at));
    // A decoded length of 0 still moves on by one byte, otherwise the loop would not end.
    const std::size_t len = d.len ? d.len : 1;
    if (d.valid && text::is_whitespace(d.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The clear is needed after the move, because a moved-from string is valid but has no
      // promised content.
      cur.clear();
    } else {
      cur.append(s.substr(at, len));
    }
    at += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Runs one statement whose rows are whole edges.
template <class Bind>
Answer<std::vector<AppEdge>> read_edges(Conn& c, const std::string& sql, Bind&& bind) {
  // The SQL must select the columns that edge_from_row reads, and bind must set each parameter
  // before the first step. Edges come back in the order of the statement, on which the callers'
  // limits depend.
  auto st = c.cached(sql);
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  bind(*st);
  std::vector<AppEdge> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) return out;
    out.push_back(edge_from_row(*st));
  }
}

json::Value read_gen(std::int64_t g) { return json::Value(static_cast<long long>(g)); }

}  // namespace

// An absent or blank direction means both. The match is case-sensitive after trimming, so " in "
// is accepted and "In" is a 400.
Answer<WalkDirection> parse_direction(const std::optional<std::string>& dir) {
  const std::string_view t = dir ? text::trim(*dir) : std::string_view();
  if (t.empty() || t == "both") return WalkDirection::Both;
  if (t == "out") return WalkDirection::Out;
  if (t == "in") return WalkDirection::In;
  return fail_with(read_bad("dir must be out, in or both, not '" + std::string(t) + "'"));
}

// Pieces are trimmed and empty ones dropped, so "a, ,b," gives a and b, and "," gives an empty
// list. Order and duplicates are kept.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = s.find(',');
    std::string_view piece = text::trim(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// Builds one WHERE text step by step and uses it for two statements, the count of all matches and
// the requested page, so that the total and the rows follow the same filters. Filter texts enter
// the SQL as numbered parameters, not as literals.
Answer<json::Value> list_nodes(Conn& c, const NodesQuery& q) {
  auto chosen = resolve_generation(c, q.generation);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  if (!*chosen) {
    out.push_back("generation", json::Value());
    out.push_back("nodes", json::Value(json::Array()));
    out.push_back("total", json::Value(0));
    out.push_back("truncated", json::Value(false));
    out.push_back("limit", json::Value(static_cast<unsigned long long>(q.limit.value_or(50))));
    out.push_back("offset", json::Value(static_cast<unsigned long long>(q.offset.value_or(0))));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  const std::uint64_t limit = read_bounded(q.limit, 50, 500);
  const std::uint64_t offset = q.offset.value_or(0);

  std::string cond = "n.generation = ?1";
  std::vector<std::string> params;  // ?2 onwards
  // Stores the value and returns its placeholder. ?1 is taken by the generation, so the first
  // value stored becomes ?2: after the push the size is 1, plus 1. The returned text may be used
  // several times in the SQL while the value is bound once.
  auto mark = [&](std::string value) {
    params.push_back(std::move(value));
    return "?" + std::to_string(params.size() + 1);
  };
  auto marks = [&](const std::vector<std::string>& values) {
    std::string m;
    for (const auto& v : values) m += (m.empty() ? "" : ",") + mark(v);
    return m;
  };
  if (!q.include_retired.value_or(false)) cond += " AND n.retired = 0";
  if (auto t = read_trimmed(q.type)) {
    const auto types = split_list(*t);
    for (const auto& ty : types)
      if (!read_is_node_type(ty)) return fail_with(read_not_a_type(ty));
    // A list such as "," has no entries left after splitting; it then adds no condition instead of
    // an empty IN, which would match nothing.
    if (!types.empty()) cond += " AND n.type IN (" + marks(types) + ")";
  }
  if (auto l = read_trimmed(q.layer)) {
    if (*l == "(none)") {
      // The counterpart of the rule in the other branch: a node counts as being in no layer only
      // if no live node of its file has one. A function with a NULL layer whose file node is in
      // 'core' is therefore listed under 'core' and not here. Change both conditions together.
      cond +=
          " AND n.layer IS NULL AND NOT (n.file_path IS NOT NULL AND EXISTS (SELECT 1 FROM app_node f WHERE f.generation "
          "= n.generation AND f.file_path = n.file_path AND f.layer IS NOT NULL AND f.retired = 0))";
    } else {
      // A node in no layer belongs to the layer of a live node of its file.
      const std::string m = mark(*l);
      cond += " AND (n.layer = " + m +
              " OR (n.layer IS NULL AND n.file_path IS NOT NULL AND EXISTS (SELECT 1 FROM app_node f WHERE f.generation "
              "= n.generation AND f.file_path = n.file_path AND f.layer = " +
              m + " AND f.retired = 0)))";
    }
  }
  if (auto cx = read_trimmed(q.complexity)) {
    const auto values = split_list(*cx);
    for (const auto& v : values)
      if (v != "simple" && v != "moderate" && v != "complex")
        return fail_with(read_bad("complexity must be one of simple, moderate, complex, not '" + v + "'"));
    if (!values.empty()) cond += " AND n.complexity IN (" + marks(values) + ")";
  }
  // '(none)' needs its own test because an equality with NULL is not true in SQL.
  if (auto sp = read_trimmed(q.source_project))
    cond += *sp == "(none)" ? std::string(" AND n.source_project IS NULL") : " AND n.source_project = " + mark(*sp);
  if (auto fp = read_trimmed(q.file_path)) cond += " AND n.file_path = " + mark(*fp);
  if (auto pp = read_trimmed(q.path_prefix)) {
    // Trailing slashes are removed and one is put back, so "src" and "src//" both become "src/".
    // This matches src/a.cpp but not srcgen/a.cpp.
    std::string prefix = *pp;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    const std::string m = mark(prefix + "/");
    // Comparing a substring keeps % and _ in a path literal, which LIKE would treat as wildcards.
    // A node without a file path yields NULL and drops out.
    cond += " AND substr(n.file_path, 1, length(" + m + ")) = " + m;
  }
  if (auto src = read_trimmed(q.source)) {
    if (*src != "scan" && *src != "person" && *src != "agent")
      return fail_with(read_bad("source must be one of scan, person, agent, not '" + *src + "'"));
    cond += " AND n.source = " + mark(*src);
  }
  // Without a search text the list is ordered by type, path and line; the id comes last so that
  // pages stay in a fixed order when the other keys are equal.
  std::string rank, order = "n.type, coalesce(n.file_path, ''), coalesce(n.line_start, 0), n.id";
  if (auto text_q = read_trimmed(q.q)) {
    const std::string lowered = text::to_lower(*text_q);
    auto words = read_words(lowered);
    // Only the first eight words filter. The ranking below still uses the whole text.
    if (words.size() > 8) words.resize(8);
    for (const auto& w : words) {
      const std::string m = mark(w);
      // The conditions are joined with AND, so each word must occur somewhere, but different words
      // may match in different columns.
      cond += " AND (instr(lower(n.name), " + m + ") > 0 OR instr(lower(n.summary), " + m +
              ") > 0 OR instr(lower(n.tags), " + m + ") > 0 OR instr(lower(coalesce(n.file_path, '')), " + m + ") > 0)";
    }
    const std::string m = mark(lowered);
    // Ranks by the whole lowered text: 0 for an equal name, 1 for a name that starts with it
    // (instr counts from 1), 2 for a name containing it, 3 for a hit in summary, tags or path, and
    // 4 when only the separate words matched. A search for "url parse" puts "url parser" at 1 and
    // "parse url" at 4.
    rank = ", CASE WHEN lower(n.name) = " + m + " THEN 0 WHEN instr(lower(n.name), " + m +
           ") = 1 THEN 1 WHEN instr(lower(n.name), " + m + ") > 0 THEN 2 WHEN instr(lower(n.summary), " + m +
           ") > 0 OR instr(lower(n.tags), " + m + ") > 0 OR instr(lower(coalesce(n.file_path, '')), " + m +
           ") > 0 THEN 3 ELSE 4 END AS rank";
    order = "rank, n.name COLLATE NOCASE, n.id";
  }
  // The rank's own parameter is the last one; the count has no rank column.
  const std::size_t filter_params = rank.empty() ? params.size() : params.size() - 1;
  // Value i of the list goes to parameter i + 2, the same numbering that mark hands out. The
  // caller says how many to bind.
  auto bind_all = [&](Stmt& st, std::size_t n) {
    st.bind(1, g);
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 2), params[i]);
  };
  auto count = c.prepare("SELECT count(*) FROM app_node n WHERE " + cond);
  if (!count) return fail_with(ApiError::from_sqlite(count.error()));
  // The count has fewer parameters than the page query when there is a search. With type "file"
  // and search "foo bar" the list holds file, foo, bar and "foo bar": three are bound here and
  // four below, as SQLite rejects an index beyond the statement's last parameter.
  bind_all(*count, filter_params);
  auto crow = count->step();
  if (!crow) return fail_with(ApiError::from_sqlite(crow.error()));
  const std::int64_t total = *crow ? count->int64(0) : 0;
  auto st = c.prepare("SELECT " + std::string(kNodeColumns) + rank + " FROM app_node n WHERE " + cond + " ORDER BY " +
                      order + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset));
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  bind_all(*st, params.size());
  json::Array nodes;
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) break;
    nodes.push_back(json::to_value(node_from_row(*st)));
  }
  // True when matches remain after this page. With 120 matches, offset 50 and 50 rows, 100 < 120
  // is true; offset 100 with 20 rows gives 120 < 120, which is false.
  const bool truncated = offset + nodes.size() < static_cast<std::uint64_t>(total);
  out.push_back("generation", read_gen(g));
  out.push_back("nodes", json::Value(std::move(nodes)));
  out.push_back("total", json::Value(static_cast<long long>(total)));
  out.push_back("truncated", json::Value(truncated));
  out.push_back("limit", json::Value(static_cast<unsigned long long>(limit)));
  out.push_back("offset", json::Value(static_cast<unsigned long long>(offset)));
  return json::Value(std::move(out));
}

// Walks breadth first from one node and reports edges rather than nodes: each item holds the edge,
// the hop, the node it was followed from and the node it leads to. The limit counts edges over all
// hops together.
Answer<json::Value> node_view(Conn& c, std::string_view id, const NeighboursQuery& q) {
  auto dir = parse_direction(q.dir);
  if (!dir) return fail_with(std::move(dir.error()));
  const std::uint64_t hops = read_bounded(q.hops, 1, 4);
  const std::uint64_t limit = read_bounded(q.limit, 200, 2000);
  auto chosen = resolve_generation(c, q.generation);
  if (!chosen) return fail_with(std::move(chosen.error()));
  if (!*chosen)
    return fail_with(ApiError::make(404, "unknown_node",
                                    "no node '" + std::string(id) + "': the application has no generation yet"));
  const std::int64_t g = **chosen;
  auto node = node_by_id(c, g, id);
  if (!node) return fail_with(std::move(node.error()));
  if (!*node)
    return fail_with(ApiError::make(404, "unknown_node",
                                    "no node '" + std::string(id) + "' in generation " + std::to_string(g)));
  // Stays null when the node has no layer, and also when its layer id has no row in app_layer.
  json::Value layer;
  if ((*node)->layer) {
    auto st = c.prepare("SELECT id, name FROM app_layer WHERE generation = ?1 AND id = ?2");
    if (!st) return fail_with(ApiError::from_sqlite(st.error()));
    st->bind(1, g).bind(2, *(*node)->layer);
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (*row) layer = json::Value(json::Object{{"id", json::Value(st->text(0))}, {"name", json::Value(st->text(1))}});
  }

  static const std::string out_sql = "SELECT " + std::string(kEdgeColumns) + " " + std::string(kEdgeJoins) +
                                     " WHERE e.generation = ?1 AND e.src = ?2 ORDER BY e.weight DESC, e.type, e.dst "
                                     "LIMIT ?3";
  // INDEXED BY forces the index on the edge's destination; SQLite refuses to prepare the statement
  // if that index is missing, so renaming or dropping it breaks this walk.
  static const std::string in_sql =
      "SELECT " + std::string(kEdgeColumns) +
      " FROM app_edge e INDEXED BY app_edge_dst JOIN app_node s ON s.generation = e.generation AND s.id = e.src JOIN "
      "app_node d ON d.generation = e.generation AND d.id = e.dst WHERE e.generation = ?1 AND e.dst = ?2 ORDER BY "
      "e.weight DESC, e.type, e.src LIMIT ?3";
  // Two separate guards. The edge triple keeps an edge from being listed again when it is met from
  // its other end; the visited ids keep a node from being expanded twice. Two edges of different
  // types to one node give two items but one expansion.
  std::set<std::tuple<std::string, std::string, std::string>> reported;
  std::unordered_set<std::string> visited{std::string(id)};
  std::vector<std::string> frontier{std::string(id)};
  json::Array items;
  bool truncated = false;
  for (std::uint64_t hop = 1; hop <= hops && !truncated; ++hop) {
    std::vector<std::string> next;
    for (const std::string& from : frontier) {
      std::vector<std::pair<AppEdge, bool>> gathered;  // the edge, followed out
      // One row more than the limit is read so that a surplus can be seen. With a limit of 200 and
      // 300 outgoing edges, 201 rows arrive, 200 become items and the last one sets truncated.
      auto bind = [&](Stmt& st) { st.bind(1, g).bind(2, from).bind(3, static_cast<std::int64_t>(limit + 1)); };
      if (*dir != WalkDirection::In) {
        auto rows = read_edges(c, out_sql, bind);
        if (!rows) return fail_with(std::move(rows.error()));
        for (auto& e : *rows) gathered.emplace_back(std::move(e), true);
      }
      // Incoming edges are added after outgoing ones, so with both directions a self-loop is
      // reported as "out" and its second copy is dropped as a duplicate.
      if (*dir != WalkDirection::Out) {
        auto rows = read_edges(c, in_sql, bind);
        if (!rows) return fail_with(std::move(rows.error()));
        for (auto& e : *rows) gathered.emplace_back(std::move(e), false);
      }
      for (auto& [edge, out] : gathered) {
        // The duplicate test must come before the limit test, or an edge already listed could mark
        // a complete answer as truncated.
        if (!reported.emplace(edge.source, edge.type, edge.target).second) continue;
        if (items.size() >= limit) {
          truncated = true;
          break;
        }
        const std::string other = out ? edge.target : edge.source;
        auto reached = node_by_id(c, g, other);
        if (!reached) return fail_with(std::move(reached.error()));
        json::Object item;
        item.push_back("edge", json::to_value(edge));
        item.push_back("direction", json::Value(out ? "out" : "in"));
        item.push_back("hop", json::Value(static_cast<unsigned long long>(hop)));
        item.push_back("from", json::Value(from));
        // The edge is still reported when the lookup finds no node, with null in the node's place.
        item.push_back("node", *reached ? json::to_value(**reached) : json::Value());
        items.push_back(json::Value(std::move(item)));
        if (visited.insert(other).second) next.push_back(other);
      }
      // Leaves the frontier loop as well; the hop loop then stops through its own condition.
      if (truncated) break;
    }
    frontier = std::move(next);
  }
  json::Object out;
  out.push_back("generation", read_gen(g));
  out.push_back("node", json::to_value(**node));
  out.push_back("layer", std::move(layer));
  out.push_back("neighbours", json::Value(std::move(items)));
  out.push_back("truncated", json::Value(truncated));
  return json::Value(std::move(out));
}

// Grows a set of nodes from the asked ids hop by hop, heaviest connections first, cuts it to the
// limit, and then returns the edges whose two ends are both in the cut set.
Answer<json::Value> focus_view(Conn& c, const FocusQuery& q) {
  constexpr std::size_t kMostIds = 500;
  constexpr std::size_t kMostEdges = 20000;
  auto dir = parse_direction(q.dir);
  if (!dir) return fail_with(std::move(dir.error()));
  const std::uint64_t hops = q.hops.value_or(1);
  // Here a hop count outside 1 to 4 is an error, while node_view clamps it to that range.
  if (hops < 1 || hops > 4) return fail_with(read_bad("hops must be 1 to 4, not " + std::to_string(hops)));
  const std::uint64_t limit = read_bounded(q.limit, 200, 2000);
  std::vector<std::string> asked = q.ids;
  if (q.id) asked.push_back(*q.id);
  // Removing duplicates with unique needs sorted input. The sort also makes the result independent
  // of the order in which the ids were given, and the cap of 500 applies to distinct ids.
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  if (asked.empty() || asked.size() > kMostIds)
    return fail_with(read_bad("give 1 to " + std::to_string(kMostIds) + " node ids in 'ids' (or one 'id')"));
  for (const auto& t : q.types)
    if (!read_is_node_type(t)) return fail_with(read_not_a_type(t));
  for (const auto& t : q.edge_types)
    if (!edge_group(t)) return fail_with(read_bad("'" + t + "' is not an edge type"));
  // An empty set means no filter, so later checks test for emptiness before they look up a type.
  const std::set<std::string, std::less<>> types(q.types.begin(), q.types.end());
  const std::set<std::string, std::less<>> edge_types(q.edge_types.begin(), q.edge_types.end());

  auto chosen = resolve_generation(c, q.generation);
  if (!chosen) return fail_with(std::move(chosen.error()));
  json::Object out;
  json::Array missing;
  if (!*chosen) {
    // With no generation there are no nodes to find, so each asked id is reported as missing and
    // the call still succeeds.
    for (const auto& id : asked) missing.push_back(json::Value(id));
    out.push_back("generation", json::Value());
    out.push_back("nodes", json::Value(json::Array()));
    out.push_back("edges", json::Value(json::Array()));
    out.push_back("truncated", json::Value(false));
    out.push_back("totalNodes", json::Value(0));
    out.push_back("missing", json::Value(std::move(missing)));
    return json::Value(std::move(out));
  }
  const std::int64_t g = **chosen;
  std::unordered_set<std::string> visited;
  std::vector<std::string> kept;
  {
    auto st = c.prepare("SELECT retired FROM app_node WHERE generation = ?1 AND id = ?2");
    if (!st) return fail_with(ApiError::from_sqlite(st.error()));
    for (const auto& id : asked) {
      // The statement is reused for each id, and SQLite does not accept new bindings on a stepped
      // statement until it is reset.
      st->reset();
      st->bind(1, g).bind(2, id);
      auto row = st->step();
      if (!row) return fail_with(ApiError::from_sqlite(row.error()));
      // A retired node is treated like an unknown one and does not start a walk. The row test must
      // come first, since the column can be read only when there is a row.
      if (!*row || st->int64(0) != 0) {
        missing.push_back(json::Value(id));
        continue;
      }
      visited.insert(id);
      kept.push_back(id);
    }
  }
  // Caps both the rows read by each edge query and the number of visited nodes. A limit of 200
  // gives 5000, and the maximum limit of 2000 gives 20000.
  const std::uint64_t budget = std::max<std::uint64_t>(10 * limit, 5000);
  static const std::string out_sql =
      "SELECT e.dst, e.weight, e.type, d.type FROM app_edge e JOIN app_node d ON d.generation = e.generation AND d.id = "
      "e.dst WHERE e.generation = ?1 AND e.src = ?2 ORDER BY e.weight DESC, e.dst LIMIT ?3";
  static const std::string in_sql =
      "SELECT e.src, e.weight, e.type, s.type FROM app_edge e INDEXED BY app_edge_dst JOIN app_node s ON s.generation = "
      "e.generation AND s.id = e.src WHERE e.generation = ?1 AND e.dst = ?2 ORDER BY e.weight DESC, e.src LIMIT ?3";
  bool cut = false;
  std::vector<std::string> frontier = kept;
  for (std::uint64_t hop = 1; hop <= hops && !frontier.empty() && !cut; ++hop) {
    // Maps each newly reached id to the heaviest edge that led to it in this hop. The map's id
    // order is what settles equal weights later.
    std::map<std::string, double> candidates;
    auto gather = [&](const std::string& sql, const std::string& from) -> Answer<void> {
      auto st = c.cached(sql);
      if (!st) return fail_with(ApiError::from_sqlite(st.error()));
      st->bind(1, g).bind(2, from).bind(3, static_cast<std::int64_t>(budget));
      for (;;) {
        auto row = st->step();
        if (!row) return fail_with(ApiError::from_sqlite(row.error()));
        if (!*row) return {};
        // The type filter applies to the node at the far end, and a rejected node is not walked
        // through either: with types set to "file", a file reachable only by way of a function is
        // not found. The asked nodes themselves are not filtered.
        if (!types.empty() && !types.contains(st->text(3))) continue;
        if (!edge_types.empty() && !edge_types.contains(st->text(2))) continue;
        std::string other = st->text(0);
        if (visited.contains(other)) continue;
        const double w = st->real(1);
        auto [at, fresh] = candidates.emplace(std::move(other), w);
        // If several edges reach the same node the largest weight is kept: 0.3 and then 0.8 leaves
        // 0.8.
        if (!fresh && w > at->second) at->second = w;
      }
    };
    for (const auto& from : frontier) {
      if (*dir != WalkDirection::In)
        if (auto r = gather(out_sql, from); !r) return fail_with(std::move(r.error()));
      if (*dir != WalkDirection::Out)
        if (auto r = gather(in_sql, from); !r) return fail_with(std::move(r.error()));
    }
    std::vector<std::pair<std::string, double>> order(candidates.begin(), candidates.end());
    // A stable sort leaves equal weights in id order, so the result is repeatable: a 0.5, b 0.9, c
    // 0.9 becomes b, c, a.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> next;
    for (auto& [id, w] : order) {
      // Checked before the insert, so the visited set is not grown past the budget by the walk.
      // Setting cut also ends the hop loop.
      if (visited.size() >= budget) {
        cut = true;
        break;
      }
      visited.insert(id);
      kept.push_back(id);
      next.push_back(id);
    }
    frontier = std::move(next);
  }
  // Taken before the resize, so it can exceed the number of nodes returned. With a limit of 2 and
  // a, b, c kept, the total is 3, a and b are returned and truncated is true.
  const std::size_t total = kept.size();
  bool truncated = cut || kept.size() > limit;
  // The order of kept decides what is lost: asked ids stand first, then each hop in turn by
  // falling weight, so the farthest and lightest nodes go first.
  if (kept.size() > limit) kept.resize(limit);
  json::Array nodes;
  for (const auto& id : kept) {
    auto n = node_by_id(c, g, id);
    if (!n) return fail_with(std::move(n.error()));
    if (*n) nodes.push_back(json::to_value(**n));
  }
  const std::unordered_set<std::string> kept_set(kept.begin(), kept.end());
  // Outgoing edges are enough: an edge inside the set has its source in the set, so it is found
  // once, from that source. The walk direction plays no part in this step.
  static const std::string edge_sql = "SELECT " + std::string(kEdgeColumns) + " " + std::string(kEdgeJoins) +
                                      " WHERE e.generation = ?1 AND e.src = ?2";
  json::Array edges;
  for (const auto& id : kept) {
    auto rows = read_edges(c, edge_sql, [&](Stmt& st) { st.bind(1, g).bind(2, id); });
    if (!rows) return fail_with(std::move(rows.error()));
    bool full = false;
    for (const auto& e : *rows) {
      if (!kept_set.contains(e.target)) continue;
      if (!edge_types.empty() && !edge_types.contains(e.type)) continue;
      // Tested only after an edge has passed both filters, so exactly 20000 edges are not called
      // truncated; the next fitting one is what sets the flag. The second flag, full, ends the
      // outer loop.
      if (edges.size() >= kMostEdges) {
        truncated = full = true;
        break;
      }
      edges.push_back(json::to_value(e));
    }
    if (full) break;
  }
  out.push_back("generation", read_gen(g));
  out.push_back("nodes", json::Value(std::move(nodes)));
  out.push_back("edges", json::Value(std::move(edges)));
  out.push_back("truncated", json::Value(truncated));
  out.push_back("totalNodes", json::Value(static_cast<unsigned long long>(total)));
  out.push_back("missing", json::Value(std::move(missing)));
  return json::Value(std::move(out));
}

}  // namespace rez::app_graph

// Each query type with a json_record above has a line here, at global scope and therefore with its
// full name.
REZ_JSON_RECORD(rez::app_graph::FocusQuery);
REZ_JSON_RECORD(rez::app_graph::NodesQuery);
REZ_JSON_RECORD(rez::app_graph::NeighboursQuery);
REZ_JSON_RECORD(rez::app_graph::MapQuery);
