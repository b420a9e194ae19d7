#include "providers/cloudflare_d1/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::cloudflare_d1 {

const json::Record<QueryBody>& QueryBody::json_record() {
  static const auto r = json::record<QueryBody>("QueryBody", json::field("sql", &QueryBody::sql),
                                                json::field("params", &QueryBody::params).defaulted(),
                                                json::field("readOnly", &QueryBody::read_only).defaulted());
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

}  // namespace rez::cloudflare_d1
