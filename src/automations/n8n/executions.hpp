#pragma once
// n8n executions: one execution's status and outcome, a workflow's newest
// executions, the run reference "<workflow>/<execution>", why one failed
// (cached), the newest executions listed failed-first with their workflow
// names, workflows switched on or off, and every workflow beside its recent
// executions. Blocking, like the client.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automations/n8n/client.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::n8n {

// A link of a run to the n8n execution it waits on.
struct RunLink {
  std::string kind, ref, label;
  bool operator==(const RunLink&) const = default;
};

// A finished execution as an automation run's end.
struct ExecutionDone {
  std::string summary;
  std::vector<RunLink> links;
  std::vector<std::string> evidence;
  bool failed = false;
};

// Known vault values hidden, white space collapsed, cut to `limit` bytes on
// a character boundary with "..." at the end of a cut text: the one-line
// form every automation text takes.
inline std::string summary_line(std::string_view text, std::size_t limit) {
  return known_values::redacted_line(text, limit);
}

// A text, or an integer that fits 64 bits as its decimal; none otherwise and
// for an empty result.
std::optional<std::string> value_text(const json::Value& v);
// An object's member read the same way (the empty text kept).
std::optional<std::string> field_text(const json::Value& o, std::string_view key);

// "success", "error", "crashed", "canceled".
bool is_final_status(std::string_view status);
// The status of one execution ("" while not known; `finished` true reads as "success").
N8nResult<std::string> execution_status(const N8nApiClient& c, std::string_view execution_id);
// At most 10 execution ids of the workflow, newest first as n8n answers.
N8nResult<std::vector<std::string>> recent_execution_ids(const N8nApiClient& c, std::string_view workflow_id);
RunLink execution_link(std::string_view workflow_id, std::string_view execution_id);
// The done outcome of a finished execution; never fails.
ExecutionDone execution_outcome(const N8nApiClient& c, std::string_view workflow_id, std::string_view execution_id,
                                std::string_view status);
// "<workflow>/<execution>", both valid ids.
std::optional<std::pair<std::string, std::string>> split_run_ref(std::string_view ref);

// Why one execution failed {message, node}; none when n8n could not be
// asked. Cached per base address and id (at most 300 entries).
std::optional<json::Value> execution_error(const N8nApiClient& c, std::string_view execution_id);
// {"executions": [...]} newest first, failed ones ahead, the first ten
// failures with their `error`.
N8nResult<json::Value> list_executions(const N8nSecrets& secrets, const std::optional<std::string>& status,
                                       const std::optional<std::string>& workflow_id, std::uint64_t limit);
// {id, active}.
N8nResult<json::Value> set_workflow_active(const N8nSecrets& secrets, std::string_view workflow_id, bool active);

// The workflows of the instance and the executions of its newest 250,
// grouped per workflow in n8n's order (a failed executions request leaves
// them empty).
struct WorkflowsWithExecutions {
  std::string base;
  json::Array workflows;
  std::vector<json::Array> executions;  // one per workflow
};
N8nResult<WorkflowsWithExecutions> workflows_with_executions(const N8nSecrets& secrets);

// Empties the process-wide caches (the workflow names, the failure details).
void forget_execution_caches();

}  // namespace rez::n8n
