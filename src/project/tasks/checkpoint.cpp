/*
 * Commits a folder's staged changes by running git, after a row of checks that can each stop it.
 * The order is fixed: first no operation may be in progress, then the staged files are measured,
 * then git is asked whether anything is staged, and only then is the commit made. Each git call
 * can fail in two ways, by not running at all or by running and reporting failure, and these are
 * handled apart.
 */
#include "project/tasks/checkpoint.hpp"

#include <system_error>

#include "base/text/text.hpp"
#include "repo/git/runner.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

// Applies to each git run by itself, not to the whole checkpoint.
constexpr std::chrono::seconds kLimit{60};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The repository's git folder (a worktree's `.git` file names it).
fs::path git_dir(const fs::path& folder) {
  // Git may answer with a relative path such as ".git", which is meant from the folder it ran in
  // and is joined to it here.
  auto r = git::run_for(folder, {"rev-parse", "--git-dir"}, kLimit);
  if (!r || !r->success) return folder / ".git";
  fs::path p = trimmed(r->out);
  return p.is_absolute() ? p : folder / p;
}

// Git keeps these files and folders only while the operation is unfinished. A rebase has two
// possible folders, depending on how git carries it out.
std::optional<std::string> in_progress(const fs::path& gitdir) {
  std::error_code ec;
  if (fs::exists(gitdir / "MERGE_HEAD", ec)) return "a merge is in progress";
  if (fs::exists(gitdir / "rebase-merge", ec) || fs::exists(gitdir / "rebase-apply", ec))
    return "a rebase is in progress";
  if (fs::exists(gitdir / "CHERRY_PICK_HEAD", ec)) return "a cherry-pick is in progress";
  if (fs::exists(gitdir / "REVERT_HEAD", ec)) return "a revert is in progress";
  return std::nullopt;
}

// git config --get reports failure for an unset key; a blank value counts as unset too.
bool configured(const fs::path& folder, const char* key) {
  auto r = git::run_for(folder, {"config", "--get", key}, kLimit);
  return r && r->success && !text::trim(r->out).empty();
}

}  // namespace

Status checkpoint_commit(const fs::path& folder, std::string_view message,
                         const std::optional<std::vector<std::string>>& paths, std::uint64_t max_staged_bytes) {
  if (auto busy = in_progress(git_dir(folder))) return std::unexpected("no checkpoint: " + *busy);
  // -z separates names with NUL and leaves them unquoted. The lower-case d leaves out deletions,
  // which have no file to measure, and --no-renames shows a renamed file as an added one.
  std::vector<std::string> names{"diff", "--cached", "--name-only", "-z", "--no-renames", "--diff-filter=d"};
  if (paths) {
    names.push_back("--");
    names.insert(names.end(), paths->begin(), paths->end());
  }
  auto staged = git::run_for(folder, names, kLimit);
  if (!staged) return std::unexpected(staged.error().message);
  if (!staged->success) return std::unexpected(trimmed(staged->err));
  for (std::string_view rest = staged->out; !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (name.empty()) continue;
    std::error_code ec;
    const auto size = fs::file_size(folder / fs::path(std::string(name)), ec);
    if (!ec && size > max_staged_bytes)
      return std::unexpected("no checkpoint: " + std::string(name) + " is larger than " +
                             std::to_string(max_staged_bytes) + " bytes");
  }
  std::vector<std::string> quiet{"diff", "--cached", "--quiet"};
  if (paths) {
    quiet.push_back("--");
    quiet.insert(quiet.end(), paths->begin(), paths->end());
  }
  // --quiet answers through the exit status: success means no difference, so there is nothing to
  // commit.
  auto any = git::run_for(folder, quiet, kLimit);
  if (!any) return std::unexpected(any.error().message);
  // No HEAD yet: diff --cached compares with the empty tree and still tells.
  if (any->success) return {};
  std::vector<std::string> args;
  // If either key is missing both are given, with -c, for this one run; the repository's
  // configuration is not changed. Git wants -c before the subcommand.
  if (!configured(folder, "user.name") || !configured(folder, "user.email")) {
    args = {"-c", "user.name=" + std::string(kCommitterName), "-c", "user.email=" + std::string(kCommitterEmail)};
  }
  args.insert(args.end(), {"commit", "--no-verify", "-q", "-m", std::string(message)});
  if (paths) {
    args.push_back("--");
    args.insert(args.end(), paths->begin(), paths->end());
  }
  auto done = git::run_for(folder, args, kLimit);
  if (!done) return std::unexpected(done.error().message);
  if (!done->success) {
    // Git prints some refusals, such as "nothing to commit", on standard output, so that is the
    // second place to look.
    std::string why = trimmed(done->err);
    if (why.empty()) why = trimmed(done->out);
    return std::unexpected(why.empty() ? std::string("git commit failed") : why);
  }
  return {};
}

}  // namespace rez::guards
