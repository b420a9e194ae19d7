/*
 * Ties the query keys `count` and `unlifted` to the two optional texts of TasksQuery, in one
 * record built on first use.
 */
#include "project/tasks/queries.hpp"

#include "base/json/record.hpp"

namespace rez::tasks {

const json::Record<TasksQuery>& TasksQuery::json_record() {
  static const auto r = json::record<TasksQuery>("TasksQuery", json::field("count", &TasksQuery::count),
                                                 json::field("unlifted", &TasksQuery::unlifted));
  return r;
}

}  // namespace rez::tasks

REZ_QUERY_RECORD(rez::tasks::TasksQuery);
