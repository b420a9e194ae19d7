#include "terminals/tab_bridge/queries.hpp"

#include "base/json/record.hpp"

namespace rez::tab_bridge {

const json::Record<ResumePlanQuery>& ResumePlanQuery::json_record() {
  static const auto r =
      json::record<ResumePlanQuery>("ResumePlanQuery", json::field("projectId", &ResumePlanQuery::projectId),
                                    json::field("worktree", &ResumePlanQuery::worktree));
  return r;
}

}  // namespace rez::tab_bridge

REZ_QUERY_RECORD(rez::tab_bridge::ResumePlanQuery);
