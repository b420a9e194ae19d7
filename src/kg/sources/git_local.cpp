#include "kg/sources/git_local.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/env/env.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"

namespace rez::sources {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLocalRefCap = 4096;
constexpr std::uint64_t kLocalPackedCap = 8u << 20;
constexpr std::uint64_t kLocalConfigCap = 1u << 20;

// A file's bytes (no link followed); none for a file that is not there;
// nothing at all (the outer none) for any other failure.
std::optional<std::optional<std::string>> local_read(const fs::path& p, std::uint64_t cap) {
  auto got = filesys::read_regular(p, cap, true);
  if (got.bytes) return std::optional<std::string>(std::move(*got.bytes));
  if (got.error == ENOENT) return std::optional<std::string>();
  return std::nullopt;
}

// A full object name as git writes it in a ref.
bool local_hash(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A branch name of the plain kind: components of ASCII letters, digits,
// '-', '_' and '.', none empty, none starting with '.' or ending in
// ".lock" (a ref being written). git accepts more; those are left to it.
bool local_branch_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t at = 0;
  while (true) {
    const auto slash = name.find('/', at);
    const auto part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock") || part.find("..") != std::string_view::npos)
      return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.'))
        return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// Whether a config file says nothing of branches, includes or extensions
// (its text names none of them, case aside); a missing one says nothing.
bool local_config_plain(const fs::path& p, bool repository) {
  auto text = local_read(p, kLocalConfigCap);
  if (!text) return false;
  if (!*text) return true;
  const std::string lower = text::ascii_lower(**text);
  for (std::string_view word : {"branch", "include"})
    if (lower.find(word) != std::string::npos) return false;
  return !repository || lower.find("extensions") == std::string::npos;
}

// The config files git reads for a repository, besides its own, and the
// variables that would make it read others or another repository.
bool local_environment_plain() {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CONFIG",
                           "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"})
    if (env::raw(name)) return false;
  std::vector<fs::path> files = {"/etc/gitconfig", "/usr/local/etc/gitconfig"};
  const auto home = env::given("HOME");
  if (const auto xdg = env::given("XDG_CONFIG_HOME"))
    files.push_back(fs::path(*xdg) / "git/config");
  else if (home)
    files.push_back(fs::path(*home) / ".config/git/config");
  if (home) files.push_back(fs::path(*home) / ".gitconfig");
  return std::all_of(files.begin(), files.end(), [](const fs::path& f) { return local_config_plain(f, false); });
}

// The loose refs below `dir` (refs/heads/<prefix>) into `out` by name;
// false for anything but folders and ref files of the plain kind.
bool local_loose(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  auto names = filesys::current().list(dir);
  if (!names) return names.error() == ENOENT && prefix.empty();
  for (const auto& n : *names) {
    const fs::path p = dir / n;
    const std::string name = prefix + n;
    struct stat st {};
    if (filesys::current().stat(p, st, false) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!local_loose(p, name + "/", out)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !local_branch_name(name)) return false;
    auto text = local_read(p, kLocalRefCap);
    if (!text || !*text) return false;
    const auto hash = text::trim_ascii(**text);
    if (!local_hash(hash)) return false;
    out[name] = std::string(hash);
  }
  return true;
}

// The packed refs of branches into `out` by name, those already there
// (loose ones, which win) kept; false for a line of another kind.
bool local_packed(const fs::path& file, std::map<std::string, std::string>& out) {
  auto text = local_read(file, kLocalPackedCap);
  if (!text) return false;
  if (!*text) return true;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !local_hash(line.substr(0, space))) return false;
    const auto ref = line.substr(space + 1);
    if (!ref.starts_with("refs/heads/")) continue;
    const auto name = ref.substr(11);
    if (!local_branch_name(name)) return false;
    out.try_emplace(std::string(name), std::string(line.substr(0, space)));
  }
  return true;
}

}  // namespace

std::optional<LocalRefs> read_local_refs(const fs::path& repo) {
  const fs::path git = repo / ".git";
  struct stat st {};
  if (filesys::current().stat(git, st, false) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // A linked worktree's folder, or one that shares another's refs.
  if (filesys::current().stat(git / "commondir", st, false) == 0) return std::nullopt;
  auto head = local_read(git / "HEAD", kLocalRefCap);
  if (!head || !*head) return std::nullopt;
  const auto said = text::trim_ascii(**head);
  if (!said.starts_with("ref: refs/heads/")) return std::nullopt;  // detached, or another kind of ref
  const std::string current(said.substr(16));
  if (!local_branch_name(current)) return std::nullopt;
  if (!local_config_plain(git / "config", true) || !local_environment_plain()) return std::nullopt;
  std::map<std::string, std::string> branches;
  if (!local_loose(git / "refs/heads", "", branches) || !local_packed(git / "packed-refs", branches))
    return std::nullopt;
  const auto tip = branches.find(current);
  if (tip == branches.end()) return std::nullopt;  // a branch with no commit yet
  LocalRefs out;
  out.head = tip->second;
  for (auto& [name, hash] : branches) {
    GitBranch b;
    b.name = name;
    b.hash = std::move(hash);
    b.current = name == current;
    out.branches.push_back(std::move(b));
  }
  return out;
}

}  // namespace rez::sources
