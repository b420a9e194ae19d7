#pragma once
// The automation routes under /api/automation/: the automation service's
// health and start, the MCP-over-HTTP bridge, and the n8n integration
// (status, connect, workflows, executions, templates and the public template
// library). Least form: the query records of the n8n executions and the
// template library, read before the route answers; the routes are served
// later.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::automations {

// GET /api/automation/n8n/executions: the newest n8n executions, failed
// ones first.
struct ExecutionsQuery {
  std::optional<std::string> status;       // only executions in this status
  std::optional<std::string> workflow_id;  // only the executions of this n8n workflow
  std::optional<std::uint64_t> limit;      // the most executions to return
  static constexpr bool kQuery = true;
  static const json::Record<ExecutionsQuery>& json_record();
};

// GET /api/automation/n8n/library: a search of n8n's public template
// library.
struct LibraryQuery {
  std::string q;                        // the words to search for; absent: the empty text
  std::optional<std::string> category;  // only templates of this category
  std::optional<std::uint32_t> page;    // which page of results
  static constexpr bool kQuery = true;
  static const json::Record<LibraryQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::automations
