/*
 * Describes the one-field worktree query as a JSON record, built on the first call and kept as a
 * static, so callers share one object.
 */
#include "files/run_scripts/queries.hpp"

#include "base/json/record.hpp"

namespace rez::run_scripts {

const json::Record<ProjectWorktreeQuery>& ProjectWorktreeQuery::json_record() {
  static const auto r = json::record<ProjectWorktreeQuery>("ProjectWorktreeQuery",
                                                           json::field("worktree", &ProjectWorktreeQuery::worktree));
  return r;
}

}  // namespace rez::run_scripts

REZ_QUERY_RECORD(rez::run_scripts::ProjectWorktreeQuery);
