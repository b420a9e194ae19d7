#pragma once
// The deploy stage of task loops: a platform stage with the op "deploy"
// deploys the project's this-machine targets of one environment through
// the Deployments job registry, watches the jobs on later visits, and then
// finishes, passes over or blocks the stage. Other targets are deployed by
// the project's own CI; the stage only names them. Every visit is safe to
// repeat: it acts only on the attempt it read, and never waits for a job.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/task_loop/machine.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "v2/project_records/records.hpp"

namespace rez::task_loop::deploy {

inline constexpr std::string_view kLogScope = "task-loops";
inline constexpr std::string_view kPreviewAction = "deploy:preview";

// Whether the target's env names a preview environment: lower-cased
// (ASCII) and split at every character that is not an ASCII letter or
// digit, a production word ("release", "production", "prod", "live") wins,
// else a preview word ("dev", "test", "preview", "staging", "testing",
// "development") makes it one; no env is production.
bool is_preview_target(const project::DeployTarget& t);

struct SplitTargets {
  std::vector<project::DeployTarget> machine, other;
};
// The targets of the environment, in their order, split into this-machine
// targets and the rest.
SplitTargets split_targets(const std::vector<project::DeployTarget>& targets, bool production);

// Whether the stage at `index` is a human stage whose Approve leads to
// `stage`: its on.approve, else its next, else the following stage, else
// "@end".
bool approves_into(const Template& t, std::size_t index, std::string_view stage);
// Some stage that approves into the deploy stage has a done run answered
// "approve".
bool has_fresh_approval(const Template& t, const Loop& loop, const Stage& deploy);
// Clears the answers of the stages that approve into the deploy stage, so
// one Approve serves one production deploy.
void consume_approvals(const Template& t, Loop& loop, const Stage& deploy);

// The sentence a preview deploy is refused with when the agent that began
// the loop may not deploy a preview by itself; none after a person's retry
// ("go-on"), for a loop a person began, or when its grant is gone.
std::optional<std::string> preview_refusal(const Loop& loop, const StageRun& run);

// The part before the first " | ", white space runs made single spaces, at
// most 200 characters.
std::string short_reason(std::string_view text);
// "{name} ({kind})" of each target, joined with ", ".
std::string target_list(const std::vector<project::DeployTarget>& targets);
// The repository path (two characters or more) written "<project>", the
// home folder (more than one character) "~", and every known vault value
// "[vault:redacted]".
std::string scrub_text(std::string_view text, const std::optional<std::filesystem::path>& repo);
// One line of a deploy's log as the stage's note shows it: scrubbed as
// above, white space runs made single blanks, at most 200 characters.
std::string item_summary(const std::optional<std::filesystem::path>& repo, std::string_view line);

// What a visit ends with: nothing to do now, or the loop as the stage's end
// moved it.
using Visit = Result<std::optional<LoopAnswer>>;

// One visit of the loop's current stage when it is an active deploy stage
// no person has to look at.
Visit run_stage(const Where& w, const std::string& key);

// How a this-machine deploy is started: the job's JSON form, or the
// sentence it was refused with. The Deployments view's own start unless a
// test puts another in (an empty function puts the real one back).
using Starter = std::function<Result<json::Value>(const Where& w, const std::string& target_id)>;
void set_starter_for_tests(Starter starter);

}  // namespace rez::task_loop::deploy
