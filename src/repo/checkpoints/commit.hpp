#pragma once
// The automatic checkpoint commit a repository gets on the person's behalf
// (a task done, a build or workflow finished, an agent's turn ended): its
// subject lines, the task's own files, and the guarded commit itself. The
// guard never takes over a commit the person is putting together, never
// commits secrets, dependency folders, embedded repositories or files over
// the size limit, and answers why it made no commit instead of failing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::checkpoint {

// The artifacts host's largest file: bigger ones stay out of a checkpoint.
inline constexpr std::uint64_t kSizeLimit = 32'000'000;

struct LeftOutFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// {committed, sha, skipped, skippedBecause, leftOut, push, error}: a commit
// (`sha`), a skip (its code and the person's sentence) or a failure.
struct Outcome {
  bool committed = false;
  std::optional<std::string> sha;
  std::optional<std::string> skipped;
  std::optional<std::string> because;
  std::vector<LeftOutFile> left_out;
  std::string push = "none";
  std::optional<std::string> error;
  std::size_t files = 0;  // in the commit
};

// The JSON answer, the seven members in their order, absent ones null;
// `leftOut` lists the paths.
json::Value to_json(const Outcome& o);

// A skip with its code and sentence: nothing committed, nothing pushed.
Outcome skipped(std::string code, std::string sentence);

// The sentence of a blocker code: "detached-head", "conflicts",
// "partial-staging", "nothing-to-commit", and the operations in progress
// ("merge-in-progress", "rebase-in-progress", "cherry-pick-in-progress";
// any other code, "revert-in-progress" among them, is a revert). Codes are
// compared exactly.
std::string_view blocker_sentence(std::string_view code);

// The operation the repository is in the middle of, as its code
// ("merge-in-progress", "rebase-in-progress", "cherry-pick-in-progress",
// "revert-in-progress", looked for in that order); none when there is none.
std::optional<std::string> operation_in_progress(const std::filesystem::path& repo);

// "task <trimmed id>: " and the summary's words joined by single spaces,
// cut with "…" to fit 72 characters (at least 16 for the words); no words
// is "done".
std::string task_subject(std::string_view id, std::string_view summary);
// "build <first> / <second>: done", or "build <first>: done" without a
// second name (both trimmed).
std::string build_subject(std::string_view first, std::optional<std::string_view> second);

struct Subject {
  std::string subject;
  std::optional<std::string> body;
};
// "wf:<name>" (" [<conclusion>]" unless it is exactly "success"), ": " and
// the message's first non-blank line ("completed" without one) cut to fit
// 72 characters (at least 16); the trimmed message (at most 2000
// characters and "…") as the body when it has more lines or had to be cut.
Subject workflow_subject(std::string_view name, std::string_view conclusion,
                         const std::optional<std::string>& message);

// A repository path as checkpoints name it: back slashes made slashes, no
// leading "./", no trailing "/"; none for an empty or absolute path, one
// with a ".", "..", ".git" or empty part, a ':' or over 256 bytes.
std::optional<std::string> normalise_path(std::string_view path);

// Whether git tracks the path in the folder's repository (`ls-files --`
// prints it); false for an untracked path, outside a repository, or when
// git cannot tell.
bool is_tracked(const std::filesystem::path& folder, std::string_view path);

// Secrets and dependency folders (node_modules, .venv, vendor, .env and
// .env.*, *.pem, *.key anywhere in the path): never committed on the
// person's behalf.
bool never_committed(std::string_view path);

// The candidates that read as the repository's own paths, relative to it,
// in their order, once each: trimmed, none with a line break, the
// repository's folder (as given or canonical) taken off the front, only
// those inside the scope (when it has entries), no folders (a deleted file
// is kept). Paths are data: they are only handed to git.
std::vector<std::string> select_task_files(const std::filesystem::path& repo, const std::vector<std::string>& candidates,
                                           const std::vector<std::string>& scope);

// Subject, a blank line and the body when it is not blank, a blank line
// and "<key>: <value>" for each trailer with both parts (line breaks in a
// value made spaces); trimmed parts, no final line feed.
std::string message(std::string_view subject, const std::optional<std::string>& body,
                    const std::vector<std::pair<std::string, std::string>>& trailers);

struct Request {
  std::string subject;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::uint64_t size_limit = kSizeLimit;
  // Repository paths to commit; none is the whole working tree.
  std::optional<std::vector<std::string>> paths;
};

// The guarded commit. Checkpoints of one repository take turns. Skips:
// an operation in progress, a detached HEAD, conflicts, a partly staged
// change ("partial-staging"), nothing to commit, only files over the limit
// ("only-oversize-files"). Secrets, dependency folders, files over the
// limit and embedded repositories are taken out of the index and listed in
// `left_out`. Without an identity of its own the repository commits as the
// service. A failure is the outcome's `error` (and a warning in the log).
Outcome commit(const std::filesystem::path& folder, const Request& request);

// The staged files over `limit` taken out of the index again (the working
// files untouched), in the staged order; their sizes asked of git at once.
Result<std::vector<LeftOutFile>> unstage_oversize(const std::filesystem::path& folder, bool head_exists,
                                                  std::uint64_t limit);

}  // namespace rez::checkpoint

namespace rez::guards {

// The checkpoint of a folder's repository that is no project (the component
// library's): what is changed (only `paths` of it when given) committed
// with `message`; refused while an operation is in progress, on another
// skip than nothing to commit, or when a staged file is larger than
// `max_staged_bytes`; nothing to commit succeeds without a commit.
Status checkpoint_commit(const std::filesystem::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes);

}  // namespace rez::guards
