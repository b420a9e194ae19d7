/*
 * Classifies a project's folder by probing the disk, once as a JSON state and once as a usable
 * path or a sentence saying why there is none. Both walks trim first and let a non-blank
 * repository setting decide alone; the working folder counts only when that setting is blank or
 * absent. Only project_repo_path insists that the repository path be absolute.
 */
#include "repo/resolve/repo_report.hpp"

#include <filesystem>
#include <system_error>

#include "base/text/text.hpp"

namespace rez::resolve {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_dir(const std::string& p) {
  // With an error_code, a missing or unreadable path answers false instead of throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_git(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::path(p) / ".git", ec);
}

json::Value report(const char* state, const std::string* path) {
  json::Object o;
  o.push_back("state", state);
  if (path) o.push_back("path", *path);
  return json::Value(std::move(o));
}

}  // namespace

json::Value repo_report(const std::optional<std::string>& repo, const std::optional<std::string>& working_dir) {
  if (auto r = trimmed(repo)) {
    if (!is_dir(*r)) return report("missing", &*r);
    return report(has_git(*r) ? "ok" : "plain", &*r);
  }
  if (auto w = trimmed(working_dir)) {
    if (!is_dir(*w)) return report("missing", &*w);
    // A checkout named only as working folder is not taken as the repository, which agrees with
    // project_repo_path refusing the same pair.
    if (has_git(*w)) return report("unset", nullptr);
    return report("plain", &*w);
  }
  return report("unset", nullptr);
}

bool has_git_dir(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

namespace {

std::string not_a_repository(const std::string& folder, std::string_view id) {
  return folder +
         " is not a git repository: this project's folder is not under version control. Rez works in it without "
         "git; Git, worktrees, releases and auto-commit need it. Start version control here (the Git tab's button, "
         "or POST /api/projects/" +
         std::string(id) + "/repo/init-here) runs `git init` in that folder.";
}

}  // namespace

Result<std::string> project_repo_path(const std::optional<std::string>& repo,
                                      const std::optional<std::string>& working_dir, std::string_view id) {
  if (auto r = trimmed(repo)) {
    if (!fs::path(*r).is_absolute()) return fail("the repository path must be absolute, not '" + *r + "'");
    if (!is_dir(*r)) return fail("there is no directory at " + *r);
    if (!has_git(*r)) return fail(not_a_repository(*r, id));
    return *r;
  }
  if (auto w = trimmed(working_dir)) {
    if (!is_dir(*w)) return fail("there is no directory at " + *w);
    // A working folder that passes both checks is still not returned: control falls through to the
    // sentence asking for a repository path.
    if (!has_git(*w)) return fail(not_a_repository(*w, id));
  }
  return fail("This project has no repository path yet. Set one in the Git tab so the app knows where its code lives.");
}

}  // namespace rez::resolve
