/*
 * Turns the path text of a request into a folder git may run in, or into a refusal carrying an
 * HTTP status and a sentence. files_root supplies the root, resolve_in_root maps text to a
 * canonical path below it, and open_repo adds the checks that the folder is a repository. The
 * remaining guards look at one aspect each and return nullopt when they have no objection.
 * projects_guard compares against a canonical path, so it needs the resolved folder that open_repo
 * returns, not the request's text.
 */
#include "repo/fs_git/repo_path.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "files/files_top/root.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "repo/git/status.hpp"

namespace rez::fs_git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "that path must be relative to the Files root and stay inside it";
constexpr const char* kDotGit = "'.git' is not part of what the Files view shows";

Refused refused(std::uint16_t status, std::string s) { return Refused{status, std::move(s)}; }

// Compares whole parts, so /a/bc is not under /a/b, while a path does count as under itself.
// Nothing is resolved here; callers must pass paths whose links are already followed.
bool under(const fs::path& p, const fs::path& base) {
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

// Letter case is ignored because on a case-insensitive file system ".GIT" opens the same folder.
bool has_dot_git(const fs::path& p) {
  for (const auto& c : p)
    if (text::ascii_iequals(c.string(), ".git")) return true;
  return false;
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // For an empty file this sets the stream's fail bit, yet str() still returns the empty text, so
  // nullopt means only that the file did not open.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<fs::path, Refused> files_root(const fs::path& projects_root) {
  auto r = files_top::resolve_root(projects_root);
  if (!r) return std::unexpected(refused(400, r.error().message));
  return fs::path(r->path);
}

Result<fs::path, Refused> resolve_in_root(const fs::path& root, std::string_view given) {
  const std::string_view t = text::trim(given);
  if (t.find('\0') != std::string_view::npos || t.size() > 4096) return std::unexpected(refused(400, "that is not a path"));
  if (!t.empty() && (t.front() == '/' || t.front() == '\\' || fs::path(t).is_absolute()))
    return std::unexpected(refused(400, kOutside));
  std::vector<std::string> parts;
  std::string cur;
  // Both slashes separate, so "a\..\b" is split and its ".." found. Any ".." is refused, even in
  // "a/../b", which would stay inside.
  for (char c : t) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(std::move(cur));
  for (const auto& p : parts)
    if (p == "..") return std::unexpected(refused(400, kOutside));
  fs::path joined = root;
  for (const auto& p : parts) {
    // Dropping these makes "a//./b" the same as "a/b", and empty input the root itself.
    if (p.empty() || p == ".") continue;
    if (text::ascii_iequals(p, ".git")) return std::unexpected(refused(403, kDotGit));
    joined /= p;
  }
  // Asked before the disk is touched, so a hidden folder gets the same 403 whether or not it
  // exists. It is asked again after resolving, since a link with a harmless name may lead to one.
  if (auto why = protected_paths::hidden_settings_path(joined)) return std::unexpected(refused(403, *why));
  std::error_code ec;
  const fs::path canon = fs::canonical(joined, ec);
  if (ec) return std::unexpected(refused(404, "'" + std::string(t.empty() ? "." : t) + "' does not exist"));
  // The root may itself be reached through a link, so it has to be resolved too before the two can
  // be compared.
  const fs::path base = fs::canonical(root, ec);
  if (ec || !under(canon, base)) return std::unexpected(refused(403, "that path leaves the Files root through a link"));
  if (auto why = protected_paths::hidden_settings_path(canon)) return std::unexpected(refused(403, *why));
  // Only the part below the root is examined, so the location of the root itself has no influence.
  if (has_dot_git(canon.lexically_relative(base))) return std::unexpected(refused(403, kDotGit));
  return canon;
}

bool is_repo(const fs::path& folder) {
  struct stat st {};
  const fs::path dot = folder / ".git";
  // lstat does not follow links, so a .git that is a link fails both type tests below.
  if (::lstat(dot.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) || st.st_size > 4095) return false;
  auto t = slurp(dot);
  return t && t->size() > 6 && t->starts_with("gitdir:");
}

// Looks into the .git itself before git is run. Git passes over an invalid .git directory and
// searches the parent folders, so a command meant for a half-copied repository could act on an
// outer one.
Result<fs::path, Refused> open_repo(const fs::path& root, std::string_view repo) {
  auto folder = resolve_in_root(root, repo);
  if (!folder) return folder;
  const std::string_view trimmed = text::trim(repo);
  const std::string label = trimmed.empty() ? "." : std::string(trimmed);
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::unexpected(refused(400, "'" + label + "' is not a folder"));
  if (!is_repo(*folder))
    return std::unexpected(
        refused(400, "'" + label + "' is not the top folder of a repository (there is no .git in it)"));
  const auto half = [&] {
    return std::unexpected(refused(
        400, "The .git of '" + label + "' is not a repository git can open (it may be half copied), so nothing is run in it"));
  };
  auto dir = git::dot_git_path(*folder);
  if (!dir) return half();
  auto head = slurp(*dir / "HEAD");
  if (!head) return half();
  std::string_view h = text::trim(*head);
  bool head_ok = false;
  // "ref: refs/heads/main" passes, also when that branch has no commit yet. A detached HEAD holds
  // a bare hash instead: 40 hex digits for SHA-1 or 64 for SHA-256.
  if (h.starts_with("ref:")) {
    std::string_view ref = text::trim(h.substr(4));
    head_ok = ref.size() > 4 && ref.starts_with("refs/");
  } else {
    head_ok = (h.size() == 40 || h.size() == 64) && h.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  // A linked worktree has its own HEAD but shares objects and refs with the main repository, so
  // those two are looked for in the common folder.
  const fs::path common = git::common_dir(*dir);
  if (!head_ok || !fs::is_directory(common / "objects", ec) || !fs::is_directory(common / "refs", ec)) return half();
  return folder;
}

std::optional<Refused> projects_guard(const fs::path& projects_root, const fs::path& repo) {
  std::error_code ec;
  const fs::path canon = fs::canonical(projects_root, ec);
  if (ec) return std::nullopt;
  if (under(repo, canon))
    return refused(403, "This folder is where Rez keeps its projects; change it from Rez, not here.");
  return std::nullopt;
}

std::optional<Refused> refuse_hidden_paths(const fs::path& repo, const std::vector<std::string>& paths) {
  for (const auto& given : paths) {
    // relative_path drops a leading slash; without it, joining "/etc" would replace the repository
    // folder altogether.
    const fs::path joined = repo / fs::path(std::string(text::trim(given))).relative_path();
    // The deepest part that exists, with its links resolved, then the rest.
    fs::path existing = joined;
    fs::path rest;
    std::error_code ec;
    // symlink_status sees the link itself, so a dangling link counts as existing. For "link/new/x"
    // with only link present, existing ends at link and rest is "new/x".
    while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec)) && existing != existing.root_path()) {
      rest = rest.empty() ? existing.filename() : existing.filename() / rest;
      existing = existing.parent_path();
    }
    fs::path resolved = fs::canonical(existing, ec);
    if (ec) resolved = existing;
    for (const auto& part : rest)
      if (part == "..") return refused(400, "that path is not inside the repository");
    // Appending an empty path would add a trailing separator, hence the test.
    if (!rest.empty()) resolved /= rest;
    if (auto why = protected_paths::hidden_settings_path(resolved)) return refused(403, *why);
    // The path as written is checked too, since resolving a link may have replaced the hidden name
    // in it.
    if (auto why = protected_paths::hidden_settings_path(joined)) return refused(403, *why);
  }
  return std::nullopt;
}

// Looks at key names only and matches anywhere in them, so "forceWithLease" is refused, and so is
// "force" set to false.
std::optional<Refused> refuse_force(const std::vector<std::string>& keys, std::string_view what, std::string_view why) {
  for (const auto& k : keys)
    if (text::ascii_lower(k).find("force") != std::string::npos)
      return refused(400, std::string(what) + " is never forced here: " + std::string(why));
  return std::nullopt;
}

// Only the top-level keys are collected. A body that does not parse passes here, leaving its error
// to the later decoding.
std::optional<Refused> refuse_forced_body(std::string_view body, std::string_view what, std::string_view why) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->as_object()) keys.push_back(k);
  return refuse_force(keys, what, why);
}

std::optional<Refused> refuse_force_push(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& [k, v] : value->as_object())
    if (text::ascii_lower(k).find("force") != std::string::npos)
      return refused(400,
                     "This view does not force-push. A push that git rejects is fetched and merged first, then pushed "
                     "again.");
  return std::nullopt;
}

}  // namespace rez::fs_git
