#pragma once
// n8n workflows as the service shows them: how each starts (one summary per
// trigger node), which are listed (archived ones are not), and the overview
// of every workflow with its newest run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automations/n8n/client.hpp"

namespace rez::n8n {

// {kind, node, detail} of a trigger node; none for any other node.
std::optional<json::Value> trigger_of(std::string_view base, const json::Value& node);
// The summaries of a workflow's trigger nodes, in node order.
json::Array triggers_of(std::string_view base, const json::Value& workflow);
// False only when `isArchived` is the boolean true.
bool is_listed(const json::Value& workflow);
// {id, name} when both are texts.
std::optional<std::pair<std::string, std::string>> id_and_name(const json::Value& workflow);
// {id, status, mode, startedAt, stoppedAt} copied as they stand (null when missing).
json::Value execution_summary(const json::Value& execution);
// One row: id, name, active, tags, createdAt, updatedAt, nodeCount,
// triggers, lastRun (the newest of `executions`, or null), url.
json::Value workflow_row(std::string_view base, const json::Value& workflow, const json::Array& executions);
// {base, workflows}: every listed workflow with its newest run.
N8nResult<json::Value> workflows_overview(const N8nSecrets& secrets);

}  // namespace rez::n8n
