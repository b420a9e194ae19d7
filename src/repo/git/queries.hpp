#pragma once
// Small read-only questions other parts of the service ask of a working
// copy through the one runner: the status within a time budget, where a
// path of the git folder is, the commit at HEAD, the top of the work tree,
// commits whose message matches, commits ahead of a base, a file at a
// revision, the origin's address, and a git run with its text captured.
// None changes the repository; every one blocks while git runs.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/status.hpp"

namespace rez::git {

// The lines of git's text output, a carriage return before each line end
// dropped; no line after a final line feed.
std::vector<std::string_view> output_lines(std::string_view text);

// The status of a working copy read within `budget`: at most `entry_limit`
// path entries (0 counts as 1; past it, or past a record of more than
// 1 MiB, the record is `truncated` and the rest is not read), git never
// looking above the folder's parent, with the operation in progress and
// the stash count (the non-blank lines of the common git folder's
// logs/refs/stash). Failures: the runner's start sentence, "git status did
// not answer within <n> ms" (nothing read before the budget ran out),
// git's own trimmed error, or "git status failed".
Result<GitStatus> status_within(const std::filesystem::path& folder, std::size_t entry_limit,
                                std::chrono::milliseconds budget);

// `rev-parse --git-path <name>`: absolute as git gives it, else below the
// folder; none when git cannot tell.
std::optional<std::filesystem::path> git_path(const std::filesystem::path& folder, std::string_view name);
// The id of the commit at HEAD; none in a repository without commits or a
// folder that is no repository. Fails only when git cannot be run.
Result<std::optional<std::string>> head_commit(const std::filesystem::path& folder);
// The absolute top folder of the work tree; none outside a repository.
std::optional<std::filesystem::path> show_toplevel(const std::filesystem::path& folder);
// The commits of every ref whose message matches `pattern` (git's
// --grep), newest first: 1 when the limit is 0, at most 200.
Result<std::vector<CommitEntry>> grep_log(const std::filesystem::path& folder, std::string_view pattern,
                                          std::size_t limit);
// Whether a repository-relative path is one of the scopes or below one
// ("src" holds "src/a.rs"; "src/" holds only "src/"); every path is when
// there are no scopes. Byte for byte.
bool path_in_scopes(std::string_view path, const std::vector<std::string>& scopes);

// Why a revision git is handed cannot be one: "'<rev>' is not a git
// revision" for an empty text, one over 120 bytes, one that starts with
// '-', or one holding anything but letters, digits and / . _ - ~ ^ @ { }.
std::optional<std::string> check_revision(std::string_view rev);
// The commits on HEAD that `base` lacks, newest first; none in a
// repository without commits or for a base git does not know.
Result<std::vector<CommitEntry>> log_ahead(const std::filesystem::path& folder, std::string_view base);
// `git show <rev:path>` as the file-content answer (content_document) cut
// at `limit`; git's trimmed error when it refuses.
Result<json::Value> show_file(const std::filesystem::path& folder, std::string_view object, std::uint64_t limit);

// The trimmed address of the remote "origin"; none when there is none, it
// is empty, or git cannot tell.
std::optional<std::string> origin_url(const std::filesystem::path& folder);

// A git run under 30 s with its text: standard output as it came (invalid
// UTF-8 replaced), standard error trimmed, and whether git exited 0. Only
// the runner's own failures (no git, the limit) are errors.
struct Captured {
  std::string stdout_text;
  bool ok = false;
  std::string stderr_text;
};
Result<Captured> run_captured(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace rez::git
