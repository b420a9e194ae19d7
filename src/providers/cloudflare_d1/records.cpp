/*
 * Describes to the JSON layer how the two record types map to members, pairing each JSON name with
 * its C++ field.
 */
#include "providers/cloudflare_d1/records.hpp"

#include "base/json/record.hpp"

namespace rez::d1 {

// Built on the first call and shared afterwards. Only value is defaulted, so a condition may leave
// it out.
const json::Record<FilterSpec>& FilterSpec::json_record() {
  static const auto r = json::record<FilterSpec>("FilterSpec", json::field("col", &FilterSpec::col),
                                                 json::field("op", &FilterSpec::op),
                                                 json::field("value", &FilterSpec::value).defaulted());
  return r;
}

const json::Record<SavedQuery>& SavedQuery::json_record() {
  static const auto r = json::record<SavedQuery>(
      "SavedQuery", json::field("id", &SavedQuery::id), json::field("name", &SavedQuery::name),
      json::field("sql", &SavedQuery::sql), json::field("updatedAt", &SavedQuery::updated_at));
  return r;
}

}  // namespace rez::d1
