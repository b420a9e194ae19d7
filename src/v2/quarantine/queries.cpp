/*
 * Ties the query key validate to its member through a record that is built once, on first use.
 */
#include "v2/quarantine/queries.hpp"

#include "base/json/record.hpp"

namespace rez::quarantine {

const json::Record<QuarantineQuery>& QuarantineQuery::json_record() {
  static const auto r =
      json::record<QuarantineQuery>("QuarantineQuery", json::field("validate", &QuarantineQuery::validate));
  return r;
}

}  // namespace rez::quarantine

REZ_QUERY_RECORD(rez::quarantine::QuarantineQuery);
