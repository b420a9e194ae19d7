#pragma once
// The work-record routes: an agent's own record, the listing over every
// scope, one record whole, and the window's seat end.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
struct Refusal;
}

// The work-record routes' error body under the status: {"error": {"code",
// "message"}}, nothing else; the owned and the borrowed words give the same.
namespace rez::json_error {
api::Refusal work_records_response(std::uint16_t status, std::string code, std::string message);
api::Refusal work_records_response_text(std::uint16_t status, std::string_view code, std::string_view message);
}  // namespace rez::json_error

namespace rez::work_history_api {

// A rate window's table: key -> request times (Unix ms), oldest first.
using RateTable = std::map<std::string, std::deque<std::int64_t>>;
inline constexpr std::size_t kRateKeysBeforePrune = 1000;
// Drops every key whose times are empty or whose newest is `window_ms` old
// or older; kept keys are not touched. The daily table is pruned with a
// day, the hourly one with an hour, whenever one holds more than 1,000 keys.
void prune_window(RateTable& table, std::int64_t now_ms, std::int64_t window_ms);
void prune_daily(RateTable& table, std::int64_t now_ms);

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
