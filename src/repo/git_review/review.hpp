#pragma once
// The history of one file (following renames, or narrowed to a range of
// its lines) and a commit made of exactly the ticked files and hunks,
// built in a temporary index so the person's own staging stays as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/run.hpp"
#include "repo/git_review/routes.hpp"

namespace rez::git_review {

// One ticked file: whole without `hunks`, left out with an empty list,
// else only the hunks of those ids (of the diff against HEAD at context 0).
struct SelFile {
  std::string path;
  std::optional<std::vector<std::string>> hunks;
  static const json::Record<SelFile>& json_record();
};

// The commit itself: its message, whether it amends or signs off, and the
// ticked files.
struct CommitFields {
  std::string message;
  bool amend = false, signoff = false;
  std::vector<SelFile> files;
  static const json::Record<CommitFields>& json_record();
};

// POST commit-selection: the worktree is read as it comes; the commit's keys
// beside it are held and read once the object has ended, so a wrong
// `worktree` is reported before a wrong commit key.
struct SelectionBody {
  std::optional<std::string> worktree;
  CommitFields commit;
  static const json::Record<SelectionBody>& json_record();
};

// A file-history row: the commit as the log lists it, then the file's
// path in it, its earlier path (or null) and its change letter.
json::Value history_row(const git::CommitEntry& c, const std::string& path, const std::optional<std::string>& orig,
                        const std::string& status);

// {path, commits} or, with a line range, {path, lines, commits}.
Result<json::Value> file_history(const std::filesystem::path& folder, const FileHistoryQuery& q);

inline constexpr std::size_t kMostSelectedFiles = 5000;
// {ok, commit}; a ticked part that changed since the dialog read it is a
// conflict.
git::OpResult<json::Value> commit_selection(const std::filesystem::path& folder, const CommitFields& commit);

// <git folder>/rez-commit-index-<pid>-<n>, n counting this process's commits.
std::filesystem::path temp_index_path(const std::filesystem::path& folder);
// Temporary indexes left more than a day ago.
void sweep_temp_indexes(const std::filesystem::path& folder);
// The index and its lock; failures (none there) are ignored.
void remove_temp_index(const std::filesystem::path& index);

}  // namespace rez::git_review
