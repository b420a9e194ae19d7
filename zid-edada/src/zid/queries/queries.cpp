#include "zid/queries/queries.hpp"

#include <cmath>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "zid/model/object_codec.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::queries {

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

const json::Record<QueryAnswer>& QueryAnswer::json_record() {
  static const auto r = json::record<QueryAnswer>(
      "QueryAnswer", json::field("query", &QueryAnswer::query), json::field("seeds", &QueryAnswer::seeds),
      json::field("missing", &QueryAnswer::missing), json::field("hits", &QueryAnswer::hits),
      json::field("path", &QueryAnswer::path).skip_if_empty(), json::field("found", &QueryAnswer::found).skip_if_empty(),
      json::field("total", &QueryAnswer::total), json::field("truncated", &QueryAnswer::truncated),
      json::field("limits", &QueryAnswer::limits));
  return r;
}

std::string_view QueryError::code() const {
  switch (kind) {
    case Kind::BadRequest: return "bad_request";
    case Kind::UnknownNode: return "unknown_node";
    case Kind::BadPattern: return "bad_pattern";
    case Kind::Internal: break;
  }
  return "internal";
}

std::string edge_step_key(std::string_view src, std::string_view rel, std::string_view dst) {
  std::string k;
  k.append(src).push_back('\x1e');
  k.append(rel).push_back('\x1e');
  k.append(dst);
  return k;
}

std::string json_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::write(json::Value(std::move(a)));
}

Result<std::map<std::string, model::NodeRow>> nodes_by_ids(sqlite::Conn& c,
                                                                        const std::vector<std::string>& ids) {
  auto st = c.cached("SELECT " + std::string(sqlite::kNodeColumns) +
                      " FROM nodes WHERE removed = 0 AND id IN (SELECT value FROM json_each(?1))");
  if (!st) return fail(sqlite::context_error("nodes", st.error().text));
  st->bind(1, json_list(ids));
  std::map<std::string, model::NodeRow> out;
  const sqlite::NodeRowColumns at = sqlite::node_row_columns(*st);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("nodes", row.error().text));
    if (!*row) break;
    model::NodeRow n = sqlite::node_row_from(*st, at);
    std::string id = n.id;
    out.emplace(std::move(id), std::move(n));
  }
  return out;
}

Result<std::map<std::string, EdgeStep>> edges_by_keys(sqlite::Conn& c, const std::vector<std::string>& keys,
                                                      bool ends_live) {
  // The keys as [src, rel, dst] triples, so the edges are found through the
  // (src, rel, dst) index rather than by a scan comparing joined texts.
  json::Array triples;
  for (const std::string& k : keys) {
    const auto a = k.find('\x1e'), b = a == std::string::npos ? a : k.find('\x1e', a + 1);
    if (b == std::string::npos) continue;
    triples.emplace_back(json::Array{json::Value(k.substr(0, a)), json::Value(k.substr(a + 1, b - a - 1)),
                                     json::Value(k.substr(b + 1))});
  }
  constexpr std::string_view head =
      "SELECT e.src, e.dst, e.rel, e.weight, e.props, e.source, e.created_by, e.via FROM json_each(?1) k JOIN edges e ON "
      "e.src = json_extract(k.value, '$[0]') AND e.rel = json_extract(k.value, '$[1]') AND e.dst = "
      "json_extract(k.value, '$[2]')";
  static const std::string checked = std::string(head) +
                                     " JOIN nodes s ON s.id = e.src AND s.removed = 0 JOIN nodes t ON t.id = e.dst AND "
                                     "t.removed = 0\nWHERE e.removed = 0";
  static const std::string known = std::string(head) + "\nWHERE e.removed = 0";
  auto st = c.cached(ends_live ? known : checked);
  if (!st) return fail(sqlite::context_error("edges", st.error().text));
  st->bind(1, json::write(json::Value(std::move(triples))));
  std::map<std::string, EdgeStep> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(sqlite::context_error("edges", row.error().text));
    if (!*row) break;
    EdgeStep e;
    e.src = st->text(0);
    e.dst = st->text(1);
    e.rel = st->text(2);
    e.weight = st->real(3);
    // Most edges have no props: their empty object needs no parse.
    if (const std::string props_text = st->text(4); props_text != "{}") {
      auto props = json::parse(props_text);
      if (props && props->is_object()) e.props = std::move(*props->get_object());
    }
    e.source = st->text(5);
    e.created_by = st->opt_text(6);
    e.via = st->opt_text(7);
    out.emplace(edge_step_key(e.src, e.rel, e.dst), std::move(e));
  }
  return out;
}

}  // namespace rez::queries

REZ_JSON_RECORD(rez::queries::QueryReq);
REZ_JSON_RECORD(rez::queries::EdgeStep);
REZ_JSON_RECORD(rez::queries::QueryLimits);
REZ_JSON_RECORD(rez::queries::QueryAnswer);
