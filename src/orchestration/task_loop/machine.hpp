#pragma once
// The store's transactions: each takes the loop lock, loads the project's
// loops, changes one loop and writes the file back.
#include <optional>
#include <string>
#include <vector>

#include "orchestration/task_loop/task_loop.hpp"

namespace rez::task_loop {

// A start or resume the caller has prepared: the template is resolved and
// valid, `from` names one of its stages.
struct StartTx {
  std::string key, task_id;
  TemplatePtr tpl;
  std::string template_id;
  bool keep_copy = false, replace = false, fresh = false;
  std::optional<Finding> finding;
  std::optional<Loop> existing;  // the loop before the call, when not done
  bool task_body = false;
  std::optional<std::string> from;
  bool autorun = true, by_person = false;
  std::optional<std::string> origin, grant;
  std::optional<json::Value> context;
};
Result<Loop> start_tx(const Where& w, const StartTx& r);
// "{key} has no loop"; a running loop becomes stopped, any loop's updatedAt
// moves on.
Result<Loop> stop_tx(const Where& w, const std::string& key);

// The deploy step's attempt: the loop's key, the stage and its start time.
struct DeployAttempt {
  std::string task, stage, started_at;
};
enum class DeployUpdate : std::uint8_t { Changed, Unchanged, Replaced, NoSuchAttempt };
Result<DeployUpdate> set_deploy_blocked(const Where& w, const DeployAttempt& a, const std::string& reason,
                                        const std::optional<std::string>& note);
Result<DeployUpdate> set_deploys(const Where& w, const DeployAttempt& a, const std::vector<DeployJob>& jobs);

}  // namespace rez::task_loop

namespace rez::task_loop {

// The deploy step's reports on the stage it runs: on the run the
// step was started for only; `applied` says whether it held.
Result<bool> set_stage_deploys(const Where& w, const DeployAttempt& a, const std::vector<DeployJob>& jobs,
                               const std::optional<std::string>& note);
Result<bool> clear_stage_deploys(const Where& w, const DeployAttempt& a);
// Finishes the stage through the machine as if it reported the outcome; the
// machine's refusal is returned and nothing is written.
Result<bool> complete_stage(const Where& w, const DeployAttempt& a, Outcome outcome, std::vector<json::Value> evidence,
                            std::optional<std::string> note = std::nullopt);

// Small locked updates of one stage run. The reminder mark and the blocked
// text are written only when they change (the answer says whether).
Result<bool> mark_reminded(const Where& w, const std::string& key, const std::string& stage);
Result<bool> set_blocked(const Where& w, const std::string& key, const std::string& stage, const std::string& reason);
// The rest are written back whatever happened.
Status block_stage(const Where& w, const std::string& key, const std::string& stage, const std::string& reason);
Status record_check_run(const Where& w, const std::string& key, const std::string& stage, const std::string& run);
Status record_gate_question(const Where& w, const std::string& key, const std::string& stage,
                            const std::string& question);

}  // namespace rez::task_loop
