/*
 * Makes a platform project, forks a template repository into it, clones the fork and checks that
 * the clone can serve as a template. The steps depend on each other: the project id is needed for
 * the fork, the fork's address for access, and the clone for the last checks. Once the project
 * exists, a failure at any later step archives it before the error is returned; a target folder
 * already cloned is left as it is. Success gives the project id, the address and the commit at
 * HEAD.
 */
#include "repo/template_remote/template_remote.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "repo/builder/platform.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"
#include "service/logs/logs.hpp"

namespace rez::template_remote {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::minutes kCloneLimit{5};

// False both when git could not be run and when HEAD names a branch without a commit, as after
// cloning a repository whose HEAD points at a branch it lacks.
bool has_head(const fs::path& folder) {
  auto head = git::output(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  return head && head->ok;
}

// A clone of a repository whose HEAD names no branch it has: the default
// branch checked out, tracking the remote's.
void check_out_default(const fs::path& folder, const std::optional<std::string>& branch) {
  const std::string b(text::trim(branch.value_or("")));
  // A name starting with '-' would be read by git as an option, and a clone that already has a
  // commit at HEAD must keep its checkout.
  if (b.empty() || b.starts_with('-') || has_head(folder)) return;
  // The remote's branch is looked up first, since there is nothing to track without it. The
  // checkout's result is dropped because fork_and_clone tests HEAD again right after.
  if (auto remote = git::output(folder, {"rev-parse", "--verify", "-q", "refs/remotes/origin/" + b}); remote && remote->ok)
    (void)git::output(folder, {"checkout", "-q", "-B", b, "--track", "origin/" + b});
}

std::optional<fs::path> first_link_in(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified, so sorting by name makes the same link the first one found on
  // every run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    // Must come before the folder test, which follows links: a link to a folder would otherwise be
    // walked into, and one leading back up would never end.
    if (e.is_symlink(ec)) return e.path();
    if (e.is_directory(ec))
      if (auto inner = first_link_in(e.path())) return inner;
  }
  return std::nullopt;
}

// For target /w/app, the path /w/app/.mossgate/x is shown as ".mossgate/x"; a path outside the
// target is shown whole.
std::string shown_under(const fs::path& path, const fs::path& target) {
  const fs::path rel = path.lexically_relative(target);
  if (rel.empty() || rel.begin()->string() == "..") return path.string();
  return rel.generic_string();
}

}  // namespace

std::optional<fs::path> first_link_under(const fs::path& folder) { return first_link_in(folder); }

// Runs while another failure is being reported, so its own failure is only logged and cannot
// replace the first error.
void archive_zevireru_project(builder::ZevireruApi& platform, std::string_view id) {
  if (auto done = platform.archive_project(id); !done)
    logs::warn("template_remote", "the platform project " + std::string(id) +
                                      " made for a fork that came to nothing could not be archived: " +
                                      done.error().message);
}

Result<ForkedRepo> fork_and_clone(builder::ZevireruApi& platform, std::string_view template_id, std::string_view name,
                                  const std::optional<std::string>& kind, const fs::path& target) {
  const std::string repo = "tpl-" + std::string(template_id);
  auto made = platform.create_or_reuse_project(random::uuid_v4(), name, "desktop", kind);
  // Nothing has been made yet, so this returns directly without archiving.
  if (!made) return std::unexpected(made.error());
  const std::string project = std::move(*made);
  // From here every failure takes the platform project away again.
  auto undo = [&](std::string sentence) -> Result<ForkedRepo> {
    archive_zevireru_project(platform, project);
    return fail(std::move(sentence));
  };
  auto fork = platform.ensure_repo(project, std::string(template_id));
  if (!fork) return undo("could not fork " + repo + " in Ruz Irazuzaru: " + fork.error().message);
  if (fork->provider != "artifacts" || !git_credentials::parse_artifacts_remote(fork->url))
    return undo("the builder answered a '" + fork->provider + "' repository for the fork, not a Ruz Irazuzaru one");
  const std::string url(text::trim(fork->url));
  builder::remember_repo_project(url, project);
  auto access = git_credentials::resolve_push_access(url, false);
  if (!access) return undo("could not clone the fork of " + repo + ": " + git::masked(access.error().message));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  auto ran = git::run_named(target.parent_path(), {"clone", "-q", "--", url, target.string()}, kCloneLimit, *access,
                            "clone");
  if (!ran) return undo("could not clone the fork of " + repo + ": " + git::masked(ran.error().message));
  // The command ran but git reported failure, so the reason is in its error output, masked like
  // the other messages before it is shown.
  if (!ran->success)
    return undo("could not clone the fork of " + repo + ": " +
                git::masked(std::string(text::trim(ran->stderr_bytes))));
  check_out_default(target, fork->default_branch);
  auto head = git::output(target, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head || !head->ok || text::trim(head->text).empty())
    return undo(repo + " has no commit in Ruz Irazuzaru: the template is not published there yet");
  const fs::path layer = target / ".mossgate";
  if (!fs::is_regular_file(layer / "template.json", ec))
    return undo(repo + " holds no .mossgate/template.json (format v2), so it is not a template this build can "
                       "start from yet");
  // Only the template layer is searched; links elsewhere in the clone are not refused here.
  if (auto link = first_link_in(layer))
    return undo(repo + " has a symbolic link in its template layer (" + shown_under(*link, target) +
                "), which a template may not have");
  return ForkedRepo{project, url, std::string(text::trim(head->text))};
}

}  // namespace rez::template_remote
