#include "providers/cloudflare_d1/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::cloudflare_d1 {

const json::Record<QueryBody>& QueryBody::json_record() {
  static const auto r = json::record<QueryBody>("QueryBody", json::field("sql", &QueryBody::sql),
                                                json::field("params", &QueryBody::params).defaulted(),
                                                json::field("readOnly", &QueryBody::read_only).defaulted());
  return r;
}

const json::Record<RowInsertBody>& RowInsertBody::json_record() {
  static const auto r = json::record<RowInsertBody>("RowInsertBody", json::field("row", &RowInsertBody::row));
  return r;
}

const json::Record<RowUpdateBody>& RowUpdateBody::json_record() {
  static const auto r = json::record<RowUpdateBody>("RowUpdateBody", json::field("key", &RowUpdateBody::key),
                                                    json::field("set", &RowUpdateBody::set));
  return r;
}

const json::Record<RowsDeleteBody>& RowsDeleteBody::json_record() {
  static const auto r = json::record<RowsDeleteBody>("RowsDeleteBody", json::field("keys", &RowsDeleteBody::keys));
  return r;
}

const json::Record<QueryPutBody>& QueryPutBody::json_record() {
  static const auto r = json::record<QueryPutBody>("QueryPutBody", json::field("id", &QueryPutBody::id).defaulted(),
                                                   json::field("name", &QueryPutBody::name),
                                                   json::field("sql", &QueryPutBody::sql));
  return r;
}

const json::Record<QueryDeleteBody>& QueryDeleteBody::json_record() {
  static const auto r =
      json::record<QueryDeleteBody>("QueryDeleteBody", json::field("id", &QueryDeleteBody::id));
  return r;
}

const json::Record<RowsQuery>& RowsQuery::json_record() {
  static const auto r = json::record<RowsQuery>(
      "RowsQuery", json::field("limit", &RowsQuery::limit), json::field("offset", &RowsQuery::offset),
      json::field("sort", &RowsQuery::sort), json::field("dir", &RowsQuery::dir),
      json::field("filter", &RowsQuery::filter));
  return r;
}

const json::Record<ExportQuery>& ExportQuery::json_record() {
  static const auto r = json::record<ExportQuery>("ExportQuery", json::field("format", &ExportQuery::format));
  return r;
}

const json::Record<QueryIdQuery>& QueryIdQuery::json_record() {
  static const auto r = json::record<QueryIdQuery>("QueryIdQuery", json::field("id", &QueryIdQuery::id));
  return r;
}

}  // namespace rez::cloudflare_d1
REZ_QUERY_RECORD(rez::cloudflare_d1::RowsQuery);
REZ_QUERY_RECORD(rez::cloudflare_d1::ExportQuery);
REZ_QUERY_RECORD(rez::cloudflare_d1::QueryIdQuery);
