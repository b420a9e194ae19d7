#pragma once
// The cloud workflows of the projects linked to the cloud platform: the
// list (one fetch per project, four at most at once in the process, each
// answer reused for 15 s), and a workflow's rerun, pause, resume and
// cancel, answered as the list's row of the workflow.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/workflow_action/cloud.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
}

namespace rez::workflows_routes {

// GET /api/automations/workflows: the cloud workflows of the linked
// projects.
struct WorkflowsQuery {
  std::optional<std::string> project;  // only the workflows of this local project
  std::optional<std::string> refresh;  // "1" or "true" asks every linked project again
  static constexpr bool kQuery = true;
  static const json::Record<WorkflowsQuery>& json_record();
};

// The body of the four command routes.
struct VersionGuard {
  std::optional<std::uint64_t> expected_version;
  static const json::Record<VersionGuard>& json_record();
};

// The projects a caller reaches: every one (the owner), or those listed
// ("*": all).
struct Scope {
  bool owner = true;
  std::vector<std::string> projects;
  bool reaches(std::string_view project) const;
};

// One workflow as the list shows it: projectId, projectTitle, workflowId,
// title, kind, status, version, updatedAt, createdAt, finishedAt.
json::Value workflow_row(std::string_view project_id, std::string_view project_title, const json::Value& workflow);
// Milliseconds as YYYY-MM-DDTHH:MM:SS.mmmZ; null when absent.
json::Value time_value(std::optional<std::int64_t> ms);

// A builder failure as the command routes answer it.
api::Refusal error_answer(const workflow_action::CloudError& e);

// One project's listing: its workflows (at most 200) or why not.
using Listing = workflow_action::Cloud<std::vector<json::Value>>;
// The cached listing of a platform project made through this client less
// than 15 s ago; a signed-out listing is never kept.
std::optional<Listing> cache_get(const workflow_action::Client* owner, std::string_view key);
void cache_put(const workflow_action::Client* owner, std::string_view key, const Listing& listing);
void cache_forget(std::string_view key);

// The list's whole answer {workflows, signedIn, errors}, or the refusal.
Result<json::Value, api::Refusal> list(const std::filesystem::path& root, const std::optional<std::string>& project,
                                       bool refresh, const Scope& scope, const workflow_action::Client& client);

enum class Command : std::uint8_t { Rerun, Pause, Resume, Cancel };
Result<json::Value, api::Refusal> command(const std::filesystem::path& root, std::string_view wid, Command kind,
                                          std::optional<std::uint64_t> expected_version, const Scope& scope,
                                          const std::optional<workflow_action::StepGrant>& grant,
                                          const workflow_action::Client& client);

void router(api::Routes& routes);

}  // namespace rez::workflows_routes
