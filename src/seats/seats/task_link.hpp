#pragma once
// The task a seat is started to work on: the request's taskId, taskProject
// and projectId checked and turned into the task link the seat keeps (its
// terminal's seat meta holds it as "task"), and the task's move to "doing"
// once the seat runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::seats {

// The project (or plan) that holds the task, and the task's id.
struct SeatTask {
  std::string project;
  std::string id;
  bool operator==(const SeatTask&) const = default;
};

// Why a task link is refused: the answer's status and sentence.
struct TaskRefusal {
  std::uint16_t status = 400;
  std::string sentence;
};

// {"project", "id"}: the seat meta's "task".
json::Value task_link_json(const SeatTask& t);

// Each value counts when it is non-blank after trimming. No task id and no
// task project: no task. The refusals (400, 404, 500) name what to send; an
// Asana project not ready for Asana is refused with its backend's sentence.
// Blocking: reads the project and its task.
Result<std::optional<SeatTask>, TaskRefusal> resolve_seat_task(const std::filesystem::path& root,
                                                              const std::optional<std::string>& task_id,
                                                                 const std::optional<std::string>& task_project,
                                                                 const std::optional<std::string>& project_id);

// A task still "todo" becomes "doing" (one changelog entry "record_patch");
// any other status stays. The move goes on as the project's task writes do
// (an Asana project's to Asana, best effort). A move that fails, or a task
// backend not ready, is a warning and nothing more.
// Answers the status after the move, or none when nothing moved. Blocking.
std::optional<std::string> mark_task_doing(const std::filesystem::path& root, const SeatTask& t);

// ---- an orchestration node's task references

// The task id a reference names: a bare id, or a task link
// ("<scheme>://task/<id>"), trimmed; none when it is blank.
std::optional<std::string> task_ref_id(std::string_view ref);

// The project's tasks the references name, in reference order, each once;
// a reference that names no task of the project is skipped. The project's
// task list that cannot be read is the error. Blocking.
Result<std::vector<SeatTask>> resolve_task_refs(const std::filesystem::path& root, const std::string& project,
                                                const std::vector<std::string>& refs);

// The first task the references name, or none (also when they cannot be
// read). Blocking.
std::optional<SeatTask> resolve_node_task(const std::filesystem::path& root, const std::string& project,
                                          const std::vector<std::string>& refs);

// A run's end on the tasks it worked on: the end word "done" moves each to
// "done", "failed" to "blocked" (one changelog entry "record_patch" per
// task moved); a task already there stays, a done task is never reopened,
// and any other end word moves nothing. Each move goes on as the project's
// task writes do. A move that fails is a warning and nothing more. Blocking.
void settle_run_tasks(const std::filesystem::path& root, const std::vector<SeatTask>& tasks,
                      std::string_view end_word);

// ---- a worker's report through agent mail

struct SeatEntry;

// A seat above the named one (its coordinator, and theirs, at most 16 steps
// up, stopping at "lead", at a name seen already or at a seat not live)
// was started on the same item.
bool seat_above_on_item(std::string_view name, const SeatTask& item);
// The item moves for the outcome: "succeeded" to "done", anything else to
// "blocked" (one changelog entry "record_patch" when it moved). Answers
// {"id", "project", "status"}, none for no such task, or the store's
// error. Blocking.
Result<std::optional<json::Value>> move_on_report(const std::filesystem::path& root, const SeatTask& item,
                                                  std::string_view outcome);
// The live seat whose terminal tells the run's commits.
std::optional<SeatEntry> run_terminal(std::string_view name);
// The commits of the seat's run (its REZ-Agent trailer, since its terminal
// started) put on the task as commit evidence, those it lists already left
// out: {"added": [...]} with "note" when every one was listed. Blocking.
Result<json::Value> add_run_commits(const std::filesystem::path& root, const SeatTask& item, const SeatEntry& seat);
// The `task` of the sender's first report: null for a seat started on
// nothing; else the moved item ({"id", "project", "status"}), or the item
// left to the seat above ({"id", "project", "status": null, "leftTo"}), or
// nothing, each with "commits" last. Blocking.
json::Value settle_report(const std::filesystem::path& root, std::string_view sender, std::string_view outcome);
// Makes settle_report agent mail's step for a report's task.
void install_report_step();

}  // namespace rez::seats
