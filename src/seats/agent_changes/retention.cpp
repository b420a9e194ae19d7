/*
 * Frees space in change stores by deleting patch blobs; the day logs are only read. A sweep first
 * reads the day logs and sorts the refs they name into an old and a live set, and deletes nothing
 * until that is complete. It then removes the blobs of refs found only in the old set, and last
 * walks the blob folders for aged files that are in neither set. The root-wide entry point works
 * out the day count once, finds the project stores and sums the counts of their sweeps.
 */
#include "seats/agent_changes/retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "project/config/store.hpp"
#include "seats/agent_changes/store.hpp"

namespace rez::agent_changes {

namespace fs = std::filesystem;

namespace {

using Refs = std::unordered_set<std::string>;

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_day_log(const fs::path& path) {
  // A day log that is itself a symbolic link fails to open here, which makes prune_patches end its
  // sweep.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // The size is only a hint for the buffer: the loop reads to the end of the file whatever fstat
  // said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // What was read so far is dropped, so a half-read log cannot pass for a whole one that names
      // fewer refs.
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Removes a plain file under `dir` (never a folder or a link); its size
// when it went.
std::optional<std::uint64_t> remove_plain(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::unlinkat(dir, name, 0) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

RetentionCounts& RetentionCounts::operator+=(const RetentionCounts& o) {
  events += o.events;
  patches += o.patches;
  orphans += o.orphans;
  bytes += o.bytes;
  return *this;
}

std::uint32_t retention_days_of(const std::optional<std::uint32_t>& setting) {
  if (!setting) return kDefaultRetentionDays;
  if (*setting == 0) return 1;
  return std::min(*setting, kMaxRetentionDays);
}

std::uint32_t retention_days(const fs::path& root) {
  auto ws = config::load_workspace(config::store_for(root));
  if (!ws) return kDefaultRetentionDays;
  return retention_days_of(ws->history.changes.patch_retention_days);
}

RetentionCounts prune_patches(const fs::path& store, std::int64_t now_ms, std::uint32_t days) {
  RetentionCounts c;
  // Lives until the function returns, so it spans both the reading and the removals. A ref logged
  // between the two would be missing from the live set, and its blob could be deleted.
  const auto appends_held = hold_appends();
  // With now at 1,800,000,000,000 and 90 days the cutoff is 1,792,224,000,000.
  const std::int64_t cutoff = now_ms - static_cast<std::int64_t>(days) * kDayMs;
  Refs old_refs, live;
  for (const auto& day : list_days(store)) {
    // "YYYY/MM/DD" names <store>/YYYY/MM/DD.jsonl.
    const auto text = read_day_log(store / (day + ".jsonl"));
    // The unread log might hold the recent event that keeps an old ref alive. The counts returned
    // still include the events of the days read before it.
    if (!text) return c;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty()) continue;
      auto v = json::parse(line);
      if (!v) continue;
      ++c.events;
      if (!v->is_object()) continue;
      const json::Value* ref = v->find("patch_ref");
      if (!ref || !ref->is_string()) continue;
      const json::Value* ts = v->find("ts_ms");
      // Only an integer time strictly below the cutoff is old; a missing, fractional or text time
      // leaves the ref live, so doubt keeps the patch. The cutoff > 0 test stops a negative cutoff
      // from turning into a huge unsigned number that would make every time look old.
      const bool old = ts && ((ts->kind() == json::Kind::Int && ts->as_int() < cutoff) ||
                              (ts->kind() == json::Kind::Uint && cutoff > 0 &&
                               ts->as_uint() < static_cast<std::uint64_t>(cutoff)));
      (old ? old_refs : live).insert(ref->as_string());
    }
  }

  for (const auto& ref : old_refs) {
    // A ref can be in both sets, as when one patch is named 100 days ago and again yesterday; the
    // live entry wins.
    if (live.contains(ref)) continue;
    const auto path = blob_path(store, ref);
    if (!path) continue;
    const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) continue;
    if (auto size = remove_plain(dir, path->filename().c_str())) {
      ++c.patches;
      c.bytes += *size;
    }
    ::close(dir);
    ::rmdir(path->parent_path().c_str());  // only when it became empty
  }

  const fs::path blobs = store / "blobs";
  const int top = ::open(blobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (top < 0) return c;
  std::vector<std::string> subs;
  // closedir closes the descriptor it was given, so it gets a duplicate and top stays open for the
  // calls below.
  if (DIR* d = ::fdopendir(::dup(top))) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      if (::fstatat(top, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) subs.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& sub : subs) {
    const int dir = ::openat(top, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) continue;
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(dir))) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }
    bool removed = false;
    for (const auto& name : names) {
      // An old blob whose removal failed above is still skipped here, so it is not counted as an
      // orphan.
      if (old_refs.contains(name) || live.contains(name)) continue;
      struct stat st {};
      // A time that cannot be read counts as new.
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file exactly 24 hours old stays, and so does one dated after now, whose age is negative.
      if (now_ms - mtime_ms(st) <= kDayMs) continue;
      if (auto size = remove_plain(dir, name.c_str())) {
        ++c.orphans;
        c.bytes += *size;
        removed = true;
      }
    }
    ::close(dir);
    if (removed) ::unlinkat(top, sub.c_str(), AT_REMOVEDIR);  // only when it became empty
  }
  ::close(top);
  return c;
}

RetentionCounts retention(const fs::path& root, std::int64_t now_ms) {
  RetentionCounts total;
  const std::uint32_t days = retention_days(root);
  std::error_code ec;
  std::vector<fs::path> stores;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) continue;
    std::error_code de;
    const fs::path store = store_root(it->path());
    // The project folder may be reached through a link, but the store itself must be a real
    // directory: symlink_status does not follow its last component.
    if (it->is_directory(de) && fs::is_directory(fs::symlink_status(store, de))) stores.push_back(store);
  }
  std::sort(stores.begin(), stores.end());
  for (const auto& s : stores) total += prune_patches(s, now_ms, days);
  return total;
}

std::string retention_line(const RetentionCounts& c) {
  return "retention: removed " + std::to_string(c.patches) + " patch(es) and " + std::to_string(c.orphans) +
         " orphan(s), " + std::to_string(c.bytes) + " bytes; " + std::to_string(c.events) + " events kept";
}

}  // namespace rez::agent_changes
