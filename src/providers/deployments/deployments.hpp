#pragma once
// A project's deploy targets and the actions on its this-machine apps: the
// targets replaced whole (their ids made, checked, a shared app never
// dropped), the lookup every per-target action starts with, the deploy
// start, control, logs and sharing of an app on this machine, and the
// machine runtime's own state and update. Each operation gives its answer,
// or the reply it is refused with (a status and an object whose `error`
// holds the sentence, known secret values masked where the sentence may
// carry them).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "providers/roror/roror.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deployments {

using Reply = api::Refusal;
template <class T>
using Replied = Result<T, Reply>;

// 404 for a project that is not there ("no such project…", or "project.json"
// with "No such file"), else 400; the sentence masked.
Reply project_error_reply(std::string_view text);
// 409, masked.
Reply conflict_reply(std::string_view text);
// 503 when the runtime is missing or cannot run (the sentence holds "rez-roror
// is not installed", "could not run", "gave up", "not an executable file" or
// "needs Linux"), else 422; masked.
Reply runtime_error_reply(std::string_view text);
// 400, as it is.
Reply bad_request(std::string_view text);
// 404, as it is.
Reply not_found_reply(std::string_view text);

std::optional<roror::ControlAction> parse_control_action(std::string_view text);
// ASCII letters lowered and digits kept, every run of anything else one '-'
// (none at the start).
std::string slug_of(std::string_view name);
// Trimmed; none when absent or blank.
std::optional<std::string> trim_opt(const std::optional<std::string>& v);
// The app id a title makes: letters lowered and digits kept, every run of
// anything else one '-', at most 40, no '-' at either end; none when nothing
// usable is left.
std::optional<std::string> app_id_from_title(std::string_view title);

}  // namespace rez::deployments

namespace rez::deploy_targets {

using deployments::Replied;
using deployments::Reply;

// A target as the person sends it: only kind and name are required.
struct TargetInput {
  std::string kind;
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> url;
  std::optional<std::string> env;
  std::optional<std::string> path;
  static const json::Record<TargetInput>& json_record();
};

struct TargetsBody {
  std::vector<TargetInput> targets;
  static const json::Record<TargetsBody>& json_record();
};

bool is_app_id(std::string_view s);

// Trimmed, ids made where none was given (kind, '-', the name's slug; then
// -2, -3 … past the ids already taken), then checked as a list.
Result<std::vector<project::DeployTarget>> normalise(const std::vector<TargetInput>& inputs);

// Whether an old this-machine target has no this-machine target with its id
// and name in the new list.
bool dropped_machine_target(const std::vector<project::DeployTarget>& next, const project::DeployTarget& old);

// The project's targets replaced whole under its write lock: {ok, targets,
// notes?}; a failure is its sentence and leaves the project as it was.
Result<json::Value> set(const std::filesystem::path& root, std::string_view project_id, const TargetsBody& body);

// The project and the this-machine target an action on the app names.
Replied<std::pair<project::Project, project::DeployTarget>> lookup(const std::filesystem::path& root,
                                                                    std::string_view project_id,
                                                                    std::string_view target_id);

// The canonical folder of the repository an app is built from.
Result<std::filesystem::path> source_folder(const std::filesystem::path& repo, const std::optional<std::string>& folder);

// The deploy of a this-machine target handed to a machine job: the new job's
// JSON form.
Replied<json::Value> start_machine_deploy(const std::filesystem::path& root, const project::Project& project,
                                          const project::DeployTarget& target, bool take_over);
// The same for the deploy step of task loops: the job, or the sentence.
Result<json::Value> deploy_for_loop(const std::filesystem::path& root, std::string_view project_id,
                                    std::string_view target_id);

}  // namespace rez::deploy_targets

namespace rez::deployments {

struct MachineDeployBody {
  bool take_over = false;
  std::optional<std::string> name;
  std::optional<std::string> path;
  static const json::Record<MachineDeployBody>& json_record();
};

struct TakeOverBody {
  bool take_over = false;
  static const json::Record<TakeOverBody>& json_record();
};

struct ControlBody {
  std::string action;
  static const json::Record<ControlBody>& json_record();
};

struct ExposeBody {
  std::string mode;
  bool yes = false;
  std::optional<std::string> hostname;
  std::optional<std::string> ttl;
  static const json::Record<ExposeBody>& json_record();
};

Replied<json::Value> deploy_this_machine(const std::filesystem::path& root, std::string_view project_id,
                                         const MachineDeployBody& body);
Replied<json::Value> deploy_target(const std::filesystem::path& root, std::string_view project_id,
                                   std::string_view target_id, bool take_over);
Replied<json::Value> latest_job(const std::filesystem::path& root, std::string_view project_id,
                                std::string_view target_id);
Replied<json::Value> control_target(const std::filesystem::path& root, std::string_view project_id,
                                    std::string_view target_id, const ControlBody& body);
Replied<json::Value> target_logs(const std::filesystem::path& root, std::string_view project_id,
                                 std::string_view target_id, const std::optional<std::string>& source,
                                 std::optional<std::uint64_t> lines);
Replied<json::Value> expose_target(const std::filesystem::path& root, std::string_view project_id,
                                   std::string_view target_id, const ExposeBody& body);
Replied<json::Value> unexpose_target(const std::filesystem::path& root, std::string_view project_id,
                                     std::string_view target_id, const std::optional<std::string>& mode);
Replied<json::Value> roror_status(bool check);
Replied<json::Value> update_roror();
Replied<json::Value> roror_update_job();

// The checks of a share request, in order, before the runtime is asked:
// the reply it is refused with, or none.
std::optional<Reply> check_hostname(const std::optional<std::string>& hostname);
std::optional<Reply> check_ttl(const std::optional<std::string>& ttl);

}  // namespace rez::deployments
