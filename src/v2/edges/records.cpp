/*
 * Binds the JSON keys of the outline edge types to their members, one table per type, built on the
 * first call and shared by reference from then on.
 */
#include "v2/edges/records.hpp"

#include "base/json/record.hpp"

namespace rez::edges {

namespace {
bool is_fs(const std::string& s) { return s == "FS"; }
bool is_zero(const std::int64_t& n) { return n == 0; }
}  // namespace

const json::Record<Edge>& Edge::json_record() {
  using E = Edge;
  // An edge of type FS with lag 0 writes neither key; the defaults given here restore both values
  // on reading, so the two rules of a field must change together.
  static const auto r = json::record<E>(
      "OutlineEdge", json::field("id", &E::id), json::field("from", &E::from), json::field("to", &E::to),
      json::field("type", &E::type), json::field("toProject", &E::to_project).defaulted().skip_if_empty(),
      json::field("depType", &E::dep_type).defaults_to("FS").skip_if(&is_fs),
      json::field("lag", &E::lag).defaulted().skip_if(&is_zero), json::field("createdAt", &E::created_at),
      json::field("updatedAt", &E::updated_at).defaulted().skip_if_empty());
  return r;
}

const json::Record<Position>& Position::json_record() {
  static const auto r =
      json::record<Position>("NodePosition", json::field("x", &Position::x), json::field("y", &Position::y));
  return r;
}

const json::Record<EdgeDoc>& EdgeDoc::json_record() {
  using D = EdgeDoc;
  // With no skip rule an empty document still writes its three keys, while a document that lacks
  // one reads it as empty or 0.
  static const auto r = json::record<D>("EdgeDoc", json::field("edges", &D::edges).defaulted(),
                                        json::field("next", &D::next).defaulted(),
                                        json::field("layout", &D::layout).defaulted());
  return r;
}

}  // namespace rez::edges

REZ_JSON_RECORD(rez::edges::Edge);
REZ_JSON_RECORD(rez::edges::Position);
REZ_JSON_RECORD(rez::edges::EdgeDoc);
