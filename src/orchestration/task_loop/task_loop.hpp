#pragma once
// Task loops: one task (or a finding that becomes a ticket) carried through
// the stages of a loop template. Every loop of a project lives in its
// `.rez/task-loops.json`; every change to any project's file happens under
// one process-wide lock, from the load to the write.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planning/loop_templates/loop_templates.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::v2_tasks {
struct TaskRecord;
using TaskPtr = std::shared_ptr<const TaskRecord>;
}

namespace rez::task_loop {

namespace fs = std::filesystem;
using loop_templates::Stage;
using loop_templates::Template;
using loop_templates::TemplatePtr;

struct PastRun {
  std::string status;
  std::optional<std::string> started_at, done_at, note;
  std::vector<json::Value> evidence;
  std::optional<std::string> agent;
  bool operator==(const PastRun&) const = default;
  static const json::Record<PastRun>& json_record();
};

struct DeployJob {
  std::string target, app, job;
  bool operator==(const DeployJob&) const = default;
  static const json::Record<DeployJob>& json_record();
};

struct StageRun {
  std::string id;
  std::string status = "pending";
  std::optional<std::string> agent, started_at, done_at, note;
  std::vector<json::Value> evidence;
  std::optional<std::string> question, check_run, blocked, reminded_at, answer;
  std::vector<DeployJob> deploys;
  std::uint32_t base = 0;
  std::vector<PastRun> history;
  bool operator==(const StageRun&) const = default;
  static const json::Record<StageRun>& json_record();

  static StageRun fresh(std::string id);
  // pending, active or failed.
  bool is_open() const;
  // done, active or failed.
  bool has_run() const;
  // A new round: a run that has run moves into history (at most 10 kept).
  void reset_for_round();
};

struct Finding {
  std::string fingerprint, title;
  std::vector<std::string> evidence;
  std::optional<std::string> source;
  bool operator==(const Finding&) const = default;
  static const json::Record<Finding>& json_record();
};

struct Loop {
  std::string task_id;
  std::string status = "running";
  std::optional<std::string> current;
  bool autorun = false;  // a stored loop without it does not run on by itself
  std::string started_at, updated_at;
  std::vector<StageRun> stages;
  std::optional<json::Value> knowledge;
  std::optional<std::string> template_id;
  std::uint32_t round = 0;
  std::optional<Finding> finding;
  std::optional<std::string> origin, grant;
  std::optional<json::Value> context;
  std::vector<std::string> seen_again;
  std::optional<Template> template_snapshot;
  // Filled by every load, never written.
  TemplatePtr resolved;
  std::optional<std::string> template_problem;
  static const json::Record<Loop>& json_record();
};

using Loops = std::map<std::string, Loop>;

// ---------------------------------------------------------------- store

// The one lock of every read-modify-write of any project's loops.
std::mutex& loop_lock();

Result<fs::path> loops_path(const fs::path& root, std::string_view project);
// Every loop of the project, each joined with its template.
Result<Loops> load_loops(const fs::path& root, std::string_view project);
Status save_loops(const fs::path& root, std::string_view project, const Loops& loops);
std::string loops_text(const Loops& loops);
// The loop's template, or "this loop's template cannot be used: {problem}".
Result<TemplatePtr> template_error(const Loop& loop);
std::optional<std::string> resolve_key(const Loops& loops, std::string_view text);
StageRun* find_stage_state(Loop& loop, std::string_view stage);
const StageRun* find_stage_state(const Loop& loop, std::string_view stage);
StageRun& stage_run_mut(Loop& loop, std::string_view stage);
const Stage* first_open_stage(const Loop& loop, const Template& t);
json::Value loop_json(const Loop& loop);
// The projects that have a running loop, as the driver visits them.
void mark_project_running(std::string_view project, bool running);
std::vector<std::string> running_projects();

// ---------------------------------------------------------------- names and rules

std::string agent_base_name(std::string_view key, std::string_view part);
std::string seat_agent_name(std::string_view key, std::string_view stage, std::size_t run);
bool status_moves_forward(std::string_view from, std::string_view to);
bool task_has_body(const v2_tasks::TaskRecord* task);
std::string note_with_round(std::string_view note, std::size_t n);
// Untrusted text in a fence it cannot close.
std::string fence_block(std::string_view text, std::string_view info);
// Runs of white space to one space, trimmed, cut to `limit` with "…".
std::string clip(std::string_view text, std::size_t limit);
std::string now_micros();

// ---------------------------------------------------------------- the machine

enum class Outcome : std::uint8_t { Done, Approve, Changes, Fail, Reject, Skip };
std::string_view outcome_name(Outcome o);

struct StageReport {
  std::string stage;
  std::vector<json::Value> evidence;
  std::optional<std::string> note;
  Outcome outcome = Outcome::Done;
};

struct Move {
  enum class Kind : std::uint8_t { Entered, Ended, Stopped } kind = Kind::Ended;
  std::string stage;
};

// The projects root and the project the machine works for.
struct Where {
  fs::path root;
  std::string project;
};

// Records the report on the loop's run, patches its task, and moves the
// loop to its next stage. The caller holds the lock and saves the map.
Result<Move> advance(const Where& w, Loops& loops, const std::string& key, const StageReport& r);
Move go_to(const Template& t, Loop& loop, std::string_view key, std::string target, std::string_view from,
           bool task_body, const std::string& now);
Move enter_stage(const Template& t, Loop& loop, std::string_view key, const std::string& target, bool by_person,
                 bool task_body, const std::string& now);
// How many leading folders two "/"-separated paths share, their last
// pieces not counted: "src/a/x.ts" and "src/a/y.ts" share 2.
std::size_t shared_folders(std::string_view a, std::string_view b);
void clear_deploy_approvals(const Template& t, Loop& loop, const Stage& deploy);

// ---------------------------------------------------------------- requests

// The answer of a change: the loop as written and the plan of the seat
// stage it waits at.
struct LoopAnswer {
  Loop loop;
  std::optional<json::Value> plan;
};

struct FindingInput {
  std::string fingerprint, title;
  std::vector<std::string> evidence;
  std::optional<std::string> source;
  static const json::Record<FindingInput>& json_record();
};
Result<Finding> check_finding(const FindingInput& f);

struct StartRequest {
  std::optional<std::string> key, task_id;
  std::optional<FindingInput> finding;
  std::optional<std::string> template_id, from;
  bool by_person = false;
  bool autorun = true;
  std::optional<std::string> origin, grant;
  std::optional<json::Value> context;
};
Result<LoopAnswer> start_request(const Where& w, const StartRequest& r);

struct DoneRequest {
  std::string stage;
  std::optional<std::string> note;
  std::vector<std::string> commits, checks;
  std::optional<std::string> verdict;
  std::vector<std::string> shots;
};
Result<LoopAnswer> stage_done(const Where& w, const std::string& key, const DoneRequest& r);
Result<Loop> stop_request(const Where& w, const std::string& key);
Result<std::vector<std::string>> check_screenshots(const std::optional<fs::path>& repo,
                                                   const std::vector<std::string>& shots);

// Runs the stages the system runs itself until the loop waits for a seat
// or a person or ends, asks a waiting gate's question, and gives the plan.
Result<LoopAnswer> advance_loop(const Where& w, const std::string& key);

// Human gates.
Result<std::optional<std::string>> open_gate(const Where& w, const std::string& key);
std::optional<json::Value> gate_view(const Where& w, const Loop& loop, const Template& t);
std::string option_detail(const Template& t, const Stage& s, std::string_view answer);
std::string gate_key(std::string_view task, std::string_view stage, std::string_view started_at);
Result<LoopAnswer> answer_gate(const Where& w, const std::string& key, const std::optional<std::string>& stage,
                               const std::string& answer, const std::string& by,
                               const std::optional<std::string>& text);
Result<LoopAnswer> skip_stage(const Where& w, const std::string& key, const std::optional<std::string>& stage,
                              const std::string& by);

// Views.
std::optional<json::Value> seat_brief(const Where& w, const std::string& key, const v2_tasks::TaskRecord* task,
                                      const Loop& loop, const Template& t, const Stage& s);
Result<json::Value> view(const Where& w, const std::string& key, const v2_tasks::TaskRecord* task, const Loop* loop);
Result<json::Value> view_by_key(const Where& w, const std::string& key);
Result<json::Value> task_view(const Where& w, const std::string& text);

// Lists.
struct ListFilter {
  std::optional<std::string> status;
  std::size_t limit = 50;
};
Result<ListFilter> loop_filter(const std::optional<std::string>& status, std::optional<std::uint64_t> limit);
Result<json::Array> project_loops(const fs::path& root, std::string_view project, const ListFilter& f);
Result<json::Value> all_loops(const fs::path& root, const ListFilter& f);
json::Value builtin_templates();

// The project's repository folder, none when it has no usable one.
std::optional<fs::path> repo_folder(const fs::path& root, std::string_view project);
// Ends the background runs the driver started for the loop's stages.
void stop_stage_runs(const Loop& loop);

// The standing instructions a loop seat is started with.
std::string seat_instructions(std::string_view stage);

// The brief of a seat stage with a role (empty for every other stage, whose
// agent is then empty too): the stage, the task with its PRD section,
// checklist and features, the finding, what started the loop, what the
// earlier stages found, the review verdict, the stage's job and how to
// report back. `subject` is the loop's key, which stands for the task id
// when there is no task. Never fails: what cannot be read is left out.
struct StageBrief {
  std::string brief;
  std::string agent;
  std::string stage;
  std::optional<std::string> role;
};
StageBrief stage_brief(const Where& w, std::string_view subject, const v2_tasks::TaskRecord* task, const Loop& loop,
                       const Template& t, const Stage& s);
// The loop's task from the project's task store; null when the loop names
// none or it is gone.
v2_tasks::TaskPtr loop_task(const Where& w, const Loop& loop);
// The task's title, else the finding's title, else `fallback`.
std::string subject_name(const Where& w, const Loop& loop, std::string_view fallback);
std::vector<std::string> stage_toolsets(std::string_view role);

}  // namespace rez::task_loop
