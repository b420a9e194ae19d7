/*
 * Sets out the JSON form of query requests and answers, and reads nodes and edges in bulk from
 * SQLite. A whole list travels as one JSON array in one bound parameter, and the index json_each
 * gives each entry leads its row back to the right place. nodes_in_order and edges_in_order do the
 * reading; nodes_by_ids and edges_by_keys call them and turn the places into maps. An entry that
 * is unknown or removed is simply absent from the result, while a database error fails the whole
 * read.
 */
#include "zid/queries/queries.hpp"

#include <cmath>
#include <span>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "zid/model/object_codec.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::queries {

// Each field is defaulted, so a request may name just what its query needs, as {"name":"orphans"}
// does. The static is built on the first call and shared by later ones.
const json::Record<QueryReq>& QueryReq::json_record() {
  static const auto r = json::record<QueryReq>(
      "QueryReq", json::field("name", &QueryReq::name).defaulted(), json::field("id", &QueryReq::id).defaulted(),
      json::field("ids", &QueryReq::ids).defaulted(), json::field("from", &QueryReq::from).defaulted(),
      json::field("to", &QueryReq::to).defaulted(), json::field("dir", &QueryReq::dir).defaulted(),
      json::field("rels", &QueryReq::rels).defaulted(), json::field("kinds", &QueryReq::kinds).defaulted(),
      json::field("status", &QueryReq::status).defaulted(), json::field("depth", &QueryReq::depth).defaulted(),
      json::field("limit", &QueryReq::limit).defaulted(),
      json::field("includeInferred", &QueryReq::include_inferred).defaulted(),
      json::field("includeAmbiguous", &QueryReq::include_ambiguous).defaulted(),
      json::field("pattern", &QueryReq::pattern).defaulted());
  return r;
}

namespace {
// A number that is not finite is written as null.
struct QueriesWeight {
  static bool read(json::TextIn& in, double& out) { return json::Codec<double>::read(in, out); }
  static bool read(json::ValueIn& in, const json::Value& v, double& out) { return json::Codec<double>::read(in, v, out); }
  // JSON has no way to write NaN or infinity. Reading goes through the plain double codec, so only
  // the written side differs.
  static json::Value write(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }
};
}  // namespace

const json::Record<EdgeStep>& EdgeStep::json_record() {
  static const auto r = json::record<EdgeStep>(
      "EdgeStep", json::field("rel", &EdgeStep::rel), json::field("src", &EdgeStep::src),
      json::field("dst", &EdgeStep::dst), json::field("outgoing", &EdgeStep::outgoing),
      json::field<QueriesWeight>("weight", &EdgeStep::weight), json::field("props", &EdgeStep::props),
      json::field("source", &EdgeStep::source), json::field("createdBy", &EdgeStep::created_by),
      json::field("via", &EdgeStep::via));
  return r;
}

const json::Record<QueryLimits>& QueryLimits::json_record() {
  static const auto r = json::record<QueryLimits>(
      "QueryLimits", json::field("depth", &QueryLimits::depth), json::field("maxDepth", &QueryLimits::max_depth),
      json::field("limit", &QueryLimits::limit), json::field("hit", &QueryLimits::hit));
  return r;
}

const json::Record<QueryHit>& QueryHit::json_record() {
  static const auto r = json::record<QueryHit>("QueryHit", json::field("node", &QueryHit::node),
                                               json::field("depth", &QueryHit::depth), json::field("from", &QueryHit::from),
                                               json::field("edges", &QueryHit::edges));
  return r;
}

const json::Record<PathStep>& PathStep::json_record() {
  static const auto r = json::record<PathStep>("PathStep", json::field("node", &PathStep::node),
                                               json::field("edge", &PathStep::edge));
  return r;
}

// path and found are left out of the text when empty; the other fields are written even when their
// lists are empty.
const json::Record<QueryAnswer>& QueryAnswer::json_record() {
  static const auto r = json::record<QueryAnswer>(
      "QueryAnswer", json::field("query", &QueryAnswer::query), json::field("seeds", &QueryAnswer::seeds),
      json::field("missing", &QueryAnswer::missing), json::field("hits", &QueryAnswer::hits),
      json::field("path", &QueryAnswer::path).skip_if_empty(), json::field("found", &QueryAnswer::found).skip_if_empty(),
      json::field("total", &QueryAnswer::total), json::field("truncated", &QueryAnswer::truncated),
      json::field("limits", &QueryAnswer::limits));
  return r;
}

// The switch has no default, which lets a compiler warn when a new kind is not handled. Internal,
// and any value outside the enum, falls through to the last return.
std::string_view QueryError::code() const {
  switch (kind) {
    case Kind::BadRequest: return "bad_request";
    case Kind::UnknownNode: return "unknown_node";
    case Kind::BadPattern: return "bad_pattern";
    case Kind::Internal: break;
  }
  return "internal";
}

// The parts must stay in this order with this separator, because edges_by_keys splits the key
// again at its first two separators. A src or rel holding '\x1e' would therefore be cut in the
// wrong place; a dst may hold one.
std::string edge_step_key(std::string_view src, std::string_view rel, std::string_view dst) {
  std::string k;
  k.append(src).push_back('\x1e');
  k.append(rel).push_back('\x1e');
  k.append(dst);
  return k;
}

namespace {

// A list of texts as the JSON array json_each reads, written straight out.
std::string queries_text_list(std::span<const std::string_view> items) {
  std::string text;
  {
    // The inner block ends the writer's life before text is returned.
    json::TextOut out(text);
    out.put('[');
    for (std::size_t k = 0; k < items.size(); ++k) {
      // The comma goes before each item but the first, so an empty list gives [] and json_each
      // yields no rows.
      if (k) out.put(',');
      out.string(items[k]);
    }
    out.put(']');
  }
  return text;
}

}  // namespace

// The views point into items and are used only during this call; the returned text is its own.
std::string json_list(const std::vector<std::string>& items) {
  return queries_text_list(std::vector<std::string_view>(items.begin(), items.end()));
}

// The map can be smaller than ids: unknown and removed ids get no entry, and a repeated id gets
// one. Places in rows match places in ids, which is what lets ids[k] name the row. try_emplace
// leaves its argument unmoved when the key is already there.
Result<std::map<std::string, model::NodeRow>> nodes_by_ids(sqlite::Conn& c,
                                                                        const std::vector<std::string>& ids) {
  auto rows = nodes_in_order(c, std::vector<std::string_view>(ids.begin(), ids.end()));
  if (!rows) return fail_with(std::move(rows.error()));
  std::map<std::string, model::NodeRow> out;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (auto& n = (*rows)[k]) out.try_emplace(ids[k], std::move(*n));
  return out;
}

// The result has as many places as ids, in the same order. For the ids epic:e, an unknown one and
// epic:e again, places 0 and 2 each hold the row and place 1 is empty. SQLite does not reorder a
// CROSS JOIN, so the list drives the lookups rather than a scan of nodes.
Result<std::vector<std::optional<model::NodeRow>>> nodes_in_order(sqlite::Conn& c,
                                                                  const std::vector<std::string_view>& ids) {
  // Each id looked up by the key in its list's order, its place the list's
  // own index (j.at); the list's other columns (json_each has an id too)
  // are kept out of the node columns' way.
  static const std::string sql = "SELECT j.at, " + std::string(sqlite::kNodeColumns) +
                                 " FROM (SELECT key AS at, value AS id_at FROM json_each(?1)) j CROSS JOIN nodes ON "
                                 "nodes.id = j.id_at WHERE removed = 0";
  // The ids are bound as a single parameter, so the text stays the same for a list of any length
  // and one cached statement serves them all.
  auto st = c.cached(sql);
  if (!st) return fail(sqlite::context_error("nodes", st.error().text));
  st->bind(1, queries_text_list(ids));
  // All places start empty and only a returned row fills one, so ids without a live node need no
  // handling of their own.
  std::vector<std::optional<model::NodeRow>> out(ids.size());
  const sqlite::NodeRowColumns at = sqlite::node_row_columns(*st);
  for (;;) {
    // A step has three outcomes: an error, true for a row, and false at the end. The error must be
    // checked before the inner value is read.
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("nodes", row.error().text));
    if (!*row) break;
    const std::int64_t k = st->int64(0);
    if (k >= 0 && static_cast<std::size_t>(k) < out.size()) out[static_cast<std::size_t>(k)] = sqlite::node_row_from(*st, at);
  }
  return out;
}

// Keys that match no live edge are absent from the map. Pass ends_live only when both end nodes
// are already known not to be removed, since it leaves out that check.
Result<std::map<std::string, EdgeStep>> edges_by_keys(sqlite::Conn& c, const std::vector<std::string>& keys,
                                                      bool ends_live) {
  std::vector<EdgeEnds> ends;
  ends.reserve(keys.size());
  for (const std::string& k : keys) {
    // The pieces stored in ends are views into keys, not copies, so keys must stay unchanged until
    // edges_in_order has returned.
    const std::string_view v = k;
    // For task:1, part_of and epic:e, a is 6 and b is 14, giving the pieces 0 to 5, 7 to 13 and 15
    // onward. With no first separator b takes npos directly, as npos + 1 would wrap to 0 and
    // search from the start.
    const auto a = v.find('\x1e'), b = a == std::string_view::npos ? a : v.find('\x1e', a + 1);
    // A text with fewer than two separators is skipped. The places in ends then no longer match
    // those in keys, which does no harm because the result is keyed by the edge itself.
    if (b == std::string_view::npos) continue;
    ends.push_back(EdgeEnds{v.substr(0, a), v.substr(a + 1, b - a - 1), v.substr(b + 1)});
  }
  auto rows = edges_in_order(c, ends, ends_live);
  if (!rows) return fail_with(std::move(rows.error()));
  std::map<std::string, EdgeStep> out;
  for (auto& e : *rows)
    if (e) {
      // The key is rebuilt from the row, since the place in rows doesn't lead back to keys. A
      // repeated key gives the same text, and emplace keeps the first.
      std::string key = edge_step_key(e->src, e->rel, e->dst);
      out.emplace(std::move(key), std::move(*e));
    }
  return out;
}

// The result has one place for each triple, empty when no live edge has exactly that src, rel and
// dst. Direction counts: swapping src and dst asks for another edge.
Result<std::vector<std::optional<EdgeStep>>> edges_in_order(sqlite::Conn& c, const std::vector<EdgeEnds>& ends,
                                                            bool ends_live) {
  // The ends as [src, rel, dst] triples, so the edges are found through the
  // (src, rel, dst) index rather than by a scan comparing joined texts; each
  // row's place is its triple's index (k.key).
  std::string triples;
  {
    json::TextOut out(triples);
    out.put('[');
    for (std::size_t k = 0; k < ends.size(); ++k) {
      // The second argument is the length of the text put. Two triples come out as
      // [["a","r","b"],["b","r","c"]].
      out.put(k ? ",[" : "[", k ? 2 : 1);
      out.string(ends[k].src);
      out.put(',');
      out.string(ends[k].rel);
      out.put(',');
      out.string(ends[k].dst);
      out.put(']');
    }
    out.put(']');
  }
  constexpr std::string_view head =
      "SELECT k.key, e.src, e.dst, e.rel, e.weight, e.props, e.source, e.created_by, e.via FROM json_each(?1) k "
      "CROSS JOIN edges e ON e.src = json_extract(k.value, '$[0]') AND e.rel = json_extract(k.value, '$[1]') AND "
      "e.dst = json_extract(k.value, '$[2]')";
  // Both statements refuse a removed edge. This one also needs both end nodes to exist and be
  // live; the other leaves that to the caller's word.
  static const std::string checked = std::string(head) +
                                     " JOIN nodes s ON s.id = e.src AND s.removed = 0 JOIN nodes t ON t.id = e.dst AND "
                                     "t.removed = 0\nWHERE e.removed = 0";
  static const std::string known = std::string(head) + "\nWHERE e.removed = 0";
  auto st = c.cached(ends_live ? known : checked);
  if (!st) return fail(sqlite::context_error("edges", st.error().text));
  st->bind(1, triples);
  std::vector<std::optional<EdgeStep>> out(ends.size());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("edges", row.error().text));
    if (!*row) break;
    const std::int64_t k = st->int64(0);
    if (k < 0 || static_cast<std::size_t>(k) >= out.size()) continue;
    // out is never resized after it is made, so the reference holds while the row is filled.
    // outgoing is not set here, as the row alone doesn't tell from which end the edge is looked
    // at.
    EdgeStep& e = out[static_cast<std::size_t>(k)].emplace();
    // The column numbers follow the select list, where dst comes before rel, unlike the order in
    // the triples and keys.
    e.src = st->text(1);
    e.dst = st->text(2);
    e.rel = st->text(3);
    e.weight = st->real(4);
    // Most edges have no props: their empty object needs no parse.
    if (const std::string props_text = st->text(5); props_text != "{}") {
      auto props = json::parse(props_text);
      // Props that don't parse, or parse to something other than an object, leave e.props as it
      // was made; the edge is still answered.
      if (props && props->is_object()) e.props = std::move(*props->get_object());
    }
    e.source = st->text(6);
    e.created_by = st->opt_text(7);
    e.via = st->opt_text(8);
  }
  return out;
}

}  // namespace rez::queries

REZ_JSON_RECORD(rez::queries::QueryReq);
REZ_JSON_RECORD(rez::queries::EdgeStep);
REZ_JSON_RECORD(rez::queries::QueryLimits);
REZ_JSON_RECORD(rez::queries::QueryAnswer);
