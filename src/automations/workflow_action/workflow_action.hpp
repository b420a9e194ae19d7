#pragma once
// The workflow action: an automation runs a cloud workflow on the hosted
// builder, a fresh one from a builder template and a goal, or an existing
// one again; the run follows it (polled with its link) until it is done,
// failed or cancelled, and a cancelled run cancels it. A run an agent
// started runs the workflow's steps under that agent's live grant.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automations/registry.hpp"
#include "automations/workflow_action/cloud.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::workflow_action {

// The action object of kind "workflow".
struct WorkflowSpec {
  std::string kind;
  std::optional<std::string> template_name;
  std::optional<std::string> goal;
  std::optional<std::string> workflow_id;
  static const json::Record<WorkflowSpec>& json_record();
};

// The agent grants above this floor: the first live grant of an agent that
// reaches the project, and whether a grant names a seat. Filled by
// app/control_plane; unset, no agent holds a grant here.
struct Grants {
  std::function<std::optional<StepGrant>(std::string_view agent, std::string_view project)> live_for;
  std::function<bool(std::string_view grant_id)> names_seat;
};
void set_grants(Grants grants);
std::optional<StepGrant> live_grant(std::string_view agent, std::string_view project);
bool grant_names_seat(std::string_view grant_id);

// The local project's id on the cloud platform, when it has a usable one.
std::optional<std::string> platform_id_of(const std::filesystem::path& root, std::string_view project);

// The listing cache of the workflow routes, forgotten for a platform
// project whose workflows changed.
void forget_cached_list(std::string_view platform);
using ForgetList = void (*)(std::string_view platform);
void set_forget_list(ForgetList forget);

// The outcome helpers, as the routes and the tests read them.
std::string title_of(const json::Value& w);
std::string title_from_goal(std::string_view goal);
// The body that asks the builder to create and start a workflow from a
// template: {title, kind "feature", goal, template, templateArgs, start},
// the arguments being the run's params, trigger and payload with what the
// template reads of the goal (build-feature: one task; draft-test-review:
// title and prompt) and the goal itself.
json::Value template_body(std::string_view template_name, const std::string& goal, const automations::ActionRun& run);
std::string progress_line(const json::Value& w);
automations::ActionOutcome outcome_of(const json::Value& w, const automations::Link& link);
automations::ActionOutcome outcome_after_start(const json::Value& w);
automations::ActionOutcome outcome_from_error(const CloudError& e);
// "a workflow template the builder has (...), got \"x\"" for an unknown template.
std::vector<std::string> check(const json::Value& action);

// The action, over the builder the client asks.
std::shared_ptr<automations::AutomationAction> make_action(Client client = builder_client());
void register_action();

}  // namespace rez::workflow_action
