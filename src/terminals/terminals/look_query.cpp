#include "terminals/terminals/look_query.hpp"

#include "base/json/record.hpp"

namespace rez::terminals {

const json::Record<LookQuery>& LookQuery::json_record() {
  static const auto r = json::record<LookQuery>("LookQuery", json::field("project", &LookQuery::project),
                                                json::field("space", &LookQuery::space),
                                                json::field("shell", &LookQuery::shell));
  return r;
}

}  // namespace rez::terminals

REZ_QUERY_RECORD(rez::terminals::LookQuery);
