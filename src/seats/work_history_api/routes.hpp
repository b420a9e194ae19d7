#pragma once
// The work-record routes: an agent's own record, the listing over every
// scope, one record whole, and the window's seat end.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::work_history_api {

// GET /api/work-records: the work records of one project, or of every
// project and the machine scope when `projectId` is absent.
struct WorkRecordListQuery {
  std::optional<std::string> project_id;  // a project's id
  std::optional<std::string> agent;       // an agent to filter by
  std::optional<std::string> outcome;     // an outcome to filter by
  std::optional<std::string> node;        // a node id the runs touched or mentioned
  std::optional<std::string> ids;         // work record ids, comma-separated
  std::optional<std::string> ended_by;    // who or what ended the run
  std::optional<std::string> order;       // desc or asc, by the end of the run
  std::optional<std::uint64_t> limit;     // the page size
  std::optional<std::string> cursor;      // the cursor a previous page returned
  static constexpr bool kQuery = true;
  static const json::Record<WorkRecordListQuery>& json_record();
};

// GET /api/work-records/:id: one work record whole.
struct WorkRecordQuery {
  std::optional<std::string> project_id;  // the project that holds it; none: the machine scope
  static constexpr bool kQuery = true;
  static const json::Record<WorkRecordQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::work_history_api
