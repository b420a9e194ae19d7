/*
 * Wraps single git commands into steps that keep no state of their own, so each answer is read
 * afresh from the repository. Two kinds of failure stay apart: a run that gave no result passes
 * its error on, while a git that exited non-zero becomes an error, a false or an empty value,
 * whichever fits the question. What origin_url reads goes into classify_origin, and its
 * BuilderRemote answer is the case adopt_builder_remote handles.
 */
#include "repo/repo_publish/steps.hpp"

#include "base/text/text.hpp"
#include "repo/git/sync.hpp"
#include "repo/git/upkeep.hpp"

namespace rez::repo_publish {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::milliseconds kStepLimit{30000};

std::string err_text(const git::GitOutput& o) { return std::string(text::trim(o.stderr_bytes)); }
}  // namespace

Result<git::GitOutput> run_git(const fs::path& folder, const std::vector<std::string>& args) {
  // With the prompt off, git fails when it lacks a credential instead of waiting at a terminal
  // until the limit runs out.
  return git::run(folder, args, kStepLimit, {{"GIT_TERMINAL_PROMPT", "0"}});
}

bool has_commits(const fs::path& folder) {
  auto r = run_git(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  return r && r->success;
}

Result<bool> has_changes(const fs::path& folder) {
  auto r = run_git(folder, {"status", "--porcelain"});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(err_text(*r));
  return !text::trim(r->stdout_bytes).empty();
}

Result<bool> commit_if_unborn(const fs::path& folder, std::string_view message) {
  // Has to run before the status and the `add -A`: both skip ignored files, so a folder holding
  // only excluded files counts as clean.
  git::ensure_checkpoint_excludes(folder);
  const bool born = has_commits(folder);
  auto dirty = has_changes(folder);
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  // The status error is returned before `born` is looked at, so a folder that is no repository
  // gives git's error, not false.
  if (born || !*dirty) return false;
  auto added = run_git(folder, {"add", "-A"});
  if (!added) return std::unexpected(std::move(added.error()));
  if (!added->success) return fail(err_text(*added));
  // The identity arguments stand before `commit` because git takes its global options ahead of the
  // subcommand.
  std::vector<std::string> commit_args = git::own_identity();
  for (const char* a : {"commit", "-q", "--no-verify", "-m"}) commit_args.emplace_back(a);
  commit_args.emplace_back(message);
  auto made = run_git(folder, commit_args);
  if (!made) return std::unexpected(std::move(made.error()));
  if (!made->success) return fail(err_text(*made));
  return true;
}

Result<std::optional<std::string>> origin_url(const fs::path& folder) {
  // The address as configured: `remote get-url` would give it rewritten by
  // the person's url.<base>.insteadOf, which then never equals the address
  // GitHub reports.
  auto r = run_git(folder, {"config", "--get", "remote.origin.url"});
  if (!r) return std::unexpected(std::move(r.error()));
  // `git config --get` exits non-zero for an unset key, so a non-zero exit is read as no origin.
  if (!r->success) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text::trim(r->stdout_bytes)));
}

OriginState classify_origin(const std::optional<std::string>& present, std::string_view wanted) {
  if (!present) return {OriginKind::Absent, {}};
  if (text::trim(*present) == text::trim(wanted)) return {OriginKind::Same, {}};
  if (git_credentials::is_artifacts_remote(text::trim(*present))) return {OriginKind::BuilderRemote, {}};
  return {OriginKind::Elsewhere, *present};
}

Status adopt_builder_remote(const fs::path& folder, std::string_view url) {
  const std::string builder(kBuilderRemoteName);
  // The rename frees the name `origin` for the add below. Git refuses to rename onto an existing
  // remote, so a taken builder name stops here with `origin` unchanged.
  auto moved = run_git(folder, {"remote", "rename", "origin", builder});
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!moved->success)
    return fail("could not move the builder's repository to the 'mossgate' remote: " + err_text(*moved));
  auto added = run_git(folder, {"remote", "add", "origin", std::string(url)});
  if (!added) return std::unexpected(std::move(added.error()));
  if (!added->success) {
    (void)run_git(folder, {"remote", "rename", builder, "origin"});
    return fail(err_text(*added));
  }
  (void)run_git(folder, {"branch", "--unset-upstream"});
  return {};
}

}  // namespace rez::repo_publish
