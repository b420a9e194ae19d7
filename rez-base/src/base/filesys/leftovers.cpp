/*
 * Recognises staging files by name and removes those whose writer process no longer exists.
 * staging_name cuts a name into pieces and leftovers_named checks them; the walk then keeps files
 * of its own process id and of ids process_alive confirms. File system errors never reach the
 * caller: a sweep takes what it can. staging_sibling goes through the once-only sweep, whose
 * memory is a set shared by the whole process, before it builds a new name. Fork folders have
 * their own loop with the opposite default: an entry goes unless its name carries another live
 * process's id.
 */
#include "base/filesys/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace rez::filesys {

namespace fs = std::filesystem;

namespace {

// A positive decimal number of at most 18 digits, nothing else.
std::optional<long long> leftovers_number(std::string_view s) {
  // Eighteen digits stay below 10^18, so v cannot overflow. Zero passes, as a counter may be 0;
  // leftovers_named refuses it as a process id.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<StagingName> leftovers_named(std::string_view target, std::string_view pid, std::string_view n) {
  const auto p = leftovers_number(pid);
  if (target.empty() || !p || *p <= 0 || !leftovers_number(n)) return std::nullopt;
  return StagingName{std::string(target), *p};
}

void leftovers_walk(const fs::path& folder, const LeftoverScope& scope, int depth, long long self, std::size_t& removed) {
  std::error_code ec;
  // A folder that cannot be opened sets ec and ends the loop before its first pass; a failed
  // increment ends it early.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // The status of the entry itself: a link is neither directory nor regular file here, so it is
    // neither entered nor removed.
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    const std::string name = it->path().filename().string();
    if (fs::is_directory(st)) {
      if (depth <= 0 || name == ".git") continue;
      bool skipped = false;
      for (const auto& s : scope.skip) skipped = skipped || s == name;
      if (!skipped) leftovers_walk(it->path(), scope, depth - 1, self, removed);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const auto staged = staging_name(name);
    if (!staged || (!scope.target.empty() && staged->target != scope.target)) continue;
    // A process id reused by an unrelated process counts as alive, so the file is kept.
    if (staged->pid == self || process_alive(staged->pid)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) ++removed;
  }
}

}  // namespace

std::optional<StagingName> staging_name(std::string_view name) {
  // "<target>.tmp.<pid>.<n>"
  if (const auto at = name.rfind(".tmp."); at != std::string_view::npos) {
    const std::string_view tail = name.substr(at + 5);
    // For "a.b.c.tmp.5.6" the tail is "5.6". In "x.md.tmp.1.2.3" the counter would be "2.3", which
    // is refused, and the name falls through to the forms below.
    if (const auto dot = tail.find('.'); dot != std::string_view::npos)
      if (auto s = leftovers_named(name.substr(0, at), tail.substr(0, dot), tail.substr(dot + 1))) return s;
  }
  if (!name.ends_with(".tmp")) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - 4);
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view last = rest.substr(dot + 1);
  // "<target>.<pid>-<n>.tmp"
  if (const auto dash = last.find('-'); dash != std::string_view::npos)
    return leftovers_named(rest.substr(0, dot), last.substr(0, dash), last.substr(dash + 1));
  // "<target>.<pid>.<n>.tmp"
  const std::string_view head = rest.substr(0, dot);
  // "grants.json.99.3.tmp" has last "3" and head "grants.json.99", so this dot parts the target
  // from 99.
  const auto dot2 = head.rfind('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  return leftovers_named(head.substr(0, dot2), head.substr(dot2 + 1), last);
}

bool process_alive(long long pid) {
  // kill takes 0 and negative ids for process groups, and a larger id would not fit pid_t.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but may not be
  // signalled.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::size_t remove_leftovers(const fs::path& folder, const LeftoverScope& scope) {
  std::size_t removed = 0;
  leftovers_walk(folder, scope, scope.depth, static_cast<long long>(::getpid()), removed);
  return removed;
}

std::size_t remove_leftovers_once(const fs::path& folder, const LeftoverScope& scope) {
  static std::mutex m;
  static std::set<std::string, std::less<>> swept;
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  std::string key = abs.lexically_normal().string();
  // A path cannot hold a null byte, so folder and target never run together. Depth and skip are
  // not part of the key.
  key += '\0';
  key += scope.target;
  {
    std::lock_guard lk(m);
    // A bound on what a long run remembers: past it, folders sweep again.
    if (swept.size() >= 65536) swept.clear();
    // The key is recorded before the sweep runs, so a concurrent call for the same pair returns 0
    // while files may still be going.
    if (!swept.insert(std::move(key)).second) return 0;
  }
  return remove_leftovers(folder, scope);
}

fs::path staging_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  (void)remove_leftovers_once(folder);
  // Only distinct numbers matter and no other data is published through the counter, so relaxed
  // order is enough.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
}

namespace {

// The process id of a fork folder's name: the piece before the last `-`,
// a decimal number of 32 bits with an optional leading `+`.
std::optional<long long> fork_pid(std::string_view name) {
  const auto last = name.rfind('-');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view head = name.substr(0, last);
  const auto before = head.rfind('-');
  std::string_view digits = before == std::string_view::npos ? head : head.substr(before + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.size() > 10) return std::nullopt;
  const auto pid = leftovers_number(digits);
  // An id above 0x7fffffff passes here, but process_alive calls it dead, so its folder goes.
  if (!pid || *pid > 0xffffffffLL) return std::nullopt;
  return pid;
}

}  // namespace

void sweep_stale_forks(const fs::path& dir) {
  const long long self = static_cast<long long>(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it(dir / ".forks", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = fork_pid(it->path().filename().string());
    // This process's own id does not protect an entry, so the sweep has to run before this process
    // makes fork folders here.
    if (pid && *pid != 0 && *pid != self && process_alive(*pid)) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

}  // namespace rez::filesys
