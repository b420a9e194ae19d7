#pragma once
// The step commit of a task moved to done: the files the task names as its
// own (its file evidence, as repository paths) committed with the message
// "task <id>: <title>", nothing else of the working tree. Never fails: each
// reason for not committing is the outcome's `skipped` kind with its
// sentence, a failed git run its `error`. Nothing is pushed ("none").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "repo/checkpoints/commit.hpp"
#include "base/result/result.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

// "task <trimmed id>: <title>" (the shared task subject).
inline std::string task_commit_message(std::string_view id, std::string_view title) {
  return checkpoint::task_subject(id, title);
}

// The paths a task names as its own: its file evidence (commit, check and
// url evidence name no files) and the refs of the attachments aimed at it,
// as the repository's paths (checkpoint::select_task_files).
std::vector<std::string> task_file_paths(const std::filesystem::path& repo,
                                         const std::vector<v2_tasks::Evidence>& evidence,
                                         const std::vector<std::string>& scope,
                                         const std::vector<std::string>& attached = {});

// The refs of the project's attachments whose target is one of `targets`
// ("rec:<id>", "blk:<block id>"); the attachments live above this floor,
// so the composition hands the reader in. None set: no attachments.
using AttachedRefs = std::function<std::vector<std::string>(const std::filesystem::path& root, std::string_view project,
                                                            const std::vector<std::string>& targets)>;
void set_attached_refs(AttachedRefs reader);

// The message of an automatic checkpoint: subject, optional body, and the
// value of its `Mossgate-Ref` trailer when it has one.
struct CheckpointMessage {
  std::string subject;
  std::optional<std::string> body;
  std::optional<std::string> ref;
};

// The checkpoint of a hosted workflow node (the shared workflow subject).
inline CheckpointMessage node_commit_message(std::string_view node_id, std::string_view outcome,
                                             const std::optional<std::string>& summary) {
  auto s = checkpoint::workflow_subject(node_id, outcome, summary);
  return CheckpointMessage{std::move(s.subject), std::move(s.body), std::nullopt};
}

// The one core of every automatic checkpoint: the project loaded, its
// auto-commit and repository looked at, then the files committed. With
// evidence, only the files the evidence names as the task's own (none:
// "no-task-files"); without, the project's scope, or every change of the
// repository when the scope is empty. Secrets and dependency folders are
// never committed (they are `leftOut`). Never fails:
// {committed, sha, skipped, skippedBecause, leftOut, push, error}.
json::Value run_checkpoint(const std::filesystem::path& root, std::string_view project_id,
                           const CheckpointMessage& message,
                           const std::optional<std::vector<v2_tasks::Evidence>>& evidence);

// Who sends a new checkpoint commit on (the hosted builder's push): answers
// the outcome's `push` word ("queued", "local", ...). None set: "local".
using PushStarter = std::function<std::string(const std::filesystem::path& root, std::string_view project,
                                              const checkpoint::Outcome& outcome)>;
void set_push_starter(PushStarter start);

// The step form: run_checkpoint without evidence.
json::Value step(const std::filesystem::path& root, std::string_view project_id, const CheckpointMessage& message);

// A task moved to done: run_checkpoint with the task's evidence and the
// message "task <id>: <title>"; a commit is recorded on the task as
// evidence of kind commit.
json::Value step_checkpoint(const std::filesystem::path& root, std::string_view project_id, std::string_view task_id,
                            std::string_view title);

// The project whose automatic checkpoints are made per turn ("turn") and
// whose repository holds the path (git's top folder of the path is the
// repository's own): with a scope, only when the path lies under one of its
// entries, the deeper entry winning; on a tie the project listed first.
struct TurnPlan {
  std::string project;
  std::filesystem::path repo;  // canonical
};
std::optional<TurnPlan> turn_project_for_path(const std::filesystem::path& root, const std::filesystem::path& path);

// An agent's "Stop" hook with a text `cwd`: the turn checkpoint of the
// project that owns the folder per turn, committed as "turn: agent session
// <session id>" ("turn: agent finished" without one). Any other hook does
// nothing; a failed commit is a warning under "checkpoint". Blocking: the
// hook route runs it detached on the blocking pool.
void on_stop_hook(const std::filesystem::path& root, const json::Value& hook);

}  // namespace rez::tasks

namespace rez::guards {

// The committer of the service's own commits where a repository names no
// identity of its own (a fresh machine's git): its checkpoints still land.
inline constexpr std::string_view kCommitterName = "Rez Zevireru";

}  // namespace rez::guards
