#pragma once
// The step commit of a task moved to done: the files the task names as its
// own (its file evidence, as repository paths) committed with the message
// "task <id>: <title>", nothing else of the working tree. Never fails: each
// reason for not committing is the outcome's `skipped` kind with its
// sentence, a failed git run its `error`. Nothing is pushed ("none").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

// "task <trimmed id>: <title>", the title's white space runs made single
// spaces and cut with "…" to fit 72 characters (at least 16 for the title);
// an empty title is "done".
std::string task_commit_message(std::string_view id, std::string_view title);

// The evidence refs that read as repository paths of the task's own files,
// relative to the repository, in evidence order: commit, check and url
// evidence never name files; absolute paths, "..", ".", ".git", empty
// segments and paths over 256 bytes are passed over; paths are data and are
// only handed to git, never opened here.
std::vector<std::string> task_file_paths(const std::filesystem::path& repo,
                                         const std::vector<v2_tasks::Evidence>& evidence,
                                         const std::vector<std::string>& scope);

// The message of an automatic checkpoint: subject, optional body, and the
// value of its `Mossgate-Ref` trailer when it has one.
struct CheckpointMessage {
  std::string subject;
  std::optional<std::string> body;
  std::optional<std::string> ref;
};

// The checkpoint of a hosted workflow node: "wf:<node>" (" [<outcome>]"
// unless the outcome is exactly "success"), ": " and the summary's first
// line ("completed" without one) cut to fit 72 characters (at least 16 for
// the title); the trimmed summary (at most 2000 characters) as the body
// when it has more lines or had to be cut.
CheckpointMessage node_commit_message(std::string_view node_id, std::string_view outcome,
                                      const std::optional<std::string>& summary);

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

// The operation the repository is in the middle of, as {kind, sentence}:
// "merge-in-progress" "a merge is in progress", and the rebase, cherry-pick
// and revert ones; none when there is none. No checkpoint is made then.
std::optional<std::pair<std::string, std::string>> operation_in_progress(const std::filesystem::path& repo);

// The step form: run_checkpoint without evidence.
json::Value step(const std::filesystem::path& root, std::string_view project_id, const CheckpointMessage& message);

// A task moved to done: run_checkpoint with the task's evidence and the
// message "task <id>: <title>"; a commit is recorded on the task as
// evidence of kind commit.
json::Value step_checkpoint(const std::filesystem::path& root, std::string_view project_id, std::string_view task_id,
                            std::string_view title);

}  // namespace rez::tasks

namespace rez::guards {

// The committer of the service's own commits where a repository names no
// identity of its own (a fresh machine's git): its checkpoints still land.
inline constexpr std::string_view kCommitterName = "Rez Zevireru";

// The checkpoint core for a folder's repository that is no project (the
// component library's): what is changed (only `paths` of it when given) is
// committed with `message`, secrets and dependency folders left out;
// refused while a merge, rebase, cherry-pick or revert is in progress, or
// when a staged file is larger than `max_staged_bytes`; nothing to commit
// succeeds without a commit.
Status checkpoint_commit(const std::filesystem::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes);

}  // namespace rez::guards
