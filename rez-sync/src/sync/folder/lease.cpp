// The folder's per-project lease: locks/<id>.lock holding lease.json.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/clock/clock.hpp"
#include "sync/folder/folder.hpp"
#include "sync/records/records.hpp"
#include "store/text/names.hpp"

namespace rez::sync::folder {

using git::GitFailureKind;

namespace {

// An expiry is written by one machine's clock and read by another's. A lease that expires at
// 100,000 ms is taken over from 130,000 on.
constexpr std::int64_t kGraceMs = 30'000;
// Making the lease folder and writing lease.json are two steps, so a young folder without a
// readable file may be a lease just being taken.
constexpr auto kUnreadableHeld = std::chrono::seconds(10);
constexpr auto kTakeoverRetry = std::chrono::seconds(5);
constexpr auto kStaleGitLock = std::chrono::seconds(120);
constexpr unsigned kSweepDepth = 6;

std::unexpected<SyncError> offline_lease(std::string m) {
  return std::unexpected(SyncError::failed(std::move(m), GitFailureKind::Offline));
}

// The nonces of the leases this process holds.
struct Held {
  std::mutex mu;
  std::set<std::string> nonces;
};
// One set for the whole process, shared by its targets and made on first use. Touch the nonces
// only under `mu`.
Held& held() {
  static Held h;
  return h;
}
void hold(const std::string& n) {
  std::lock_guard g(held().mu);
  held().nonces.insert(n);
}
void drop(const std::string& n) {
  std::lock_guard g(held().mu);
  held().nonces.erase(n);
}
// Tells a live lease of this process from one left by an earlier process that had the same pid.
bool holding(const std::string& n) {
  std::lock_guard g(held().mu);
  return held().nonces.contains(n);
}

// A missing, unreadable or malformed file all give nothing; take_lease then judges the folder by
// its age.
std::optional<records::LeaseFile> read_lease(const fs::path& folder) {
  std::ifstream in(folder / "lease.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  auto l = json::read<records::LeaseFile>(s.str());
  if (!l) return std::nullopt;
  return *l;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // a lease folder that will not go ends by expiry
}

// Seconds since the path last changed; negative when it lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
}

}  // namespace

std::size_t sweep_stale_locks(const fs::path& folder, unsigned depth) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Links are not followed, so the sweep cannot leave the folder through one.
    const auto st = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      // The starting folder is depth 0, so files in a/b/c/d/e/f (depth 6) are still looked at and
      // those in a/b/c/d/e/f/g are not.
      if (depth < kSweepDepth) removed += sweep_stale_locks(it->path(), depth + 1);
      continue;
    }
    if (it->path().extension() != ".lock") continue;
    auto age = age_of(it->path());
    // A file that vanished meanwhile has no age or fails to unlink, and is not counted.
    if (age && *age >= kStaleGitLock && ::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

TargetResult<std::optional<TargetLease>> FolderTarget::take_lease(const std::string& id,
                                                                  std::chrono::milliseconds duration) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  if (id != kWorkspace && !store::is_valid_slug(id))
    return std::unexpected(SyncError::failed(id + " is not a project id", GitFailureKind::Local));
  const fs::path locks = root_ / "locks";
  std::error_code ec;
  fs::create_directories(locks, ec);
  if (ec) return offline_lease("could not make " + locks.string() + ": " + ec.message());
  const fs::path lease = locks / (id + ".lock");
  const std::string nonce = random_hex16();
  const auto started = std::chrono::steady_clock::now();
  const auto busy = [&](std::string by) {
    return std::unexpected(SyncError::busy("another machine (" + by + ") is syncing " + id + " with " + root_.string() +
                                           " right now"));
  };

  for (;;) {
    // mkdir either creates the folder or fails with EEXIST, in one step, so of several takers one
    // gets it.
    if (::mkdir(lease.c_str(), 0755) == 0) {
      records::LeaseFile file{nonce, holder_, clock::now_unix_ms() + duration.count(),
                              static_cast<std::uint32_t>(::getpid())};
      // Before the file can be read: another thread here would otherwise find its own pid with a
      // nonce not held, and take the lease over as abandoned.
      hold(nonce);
      if (auto w = write_atomic(lease / "lease.json", json::to_json(file)); !w) {
        drop(nonce);
        remove_tree(lease);
        return offline_lease("could not write the lease on " + id + ": " + w.error().message);
      }
      // Only with the lease in hand, so that a taker turned away as busy removes nothing from the
      // repository.
      sweep_stale_locks(root_ / "repos" / (id + ".git"), 0);
      const fs::path folder_path = lease;
      return std::optional<TargetLease>(TargetLease([folder_path, nonce] {
        // Dropped first: should the folder fail to go, this process can still take it over at
        // once. The nonce is read again because the lease may have expired and belong to another
        // taker by now.
        drop(nonce);
        if (auto now = read_lease(folder_path); now && now->nonce == nonce) remove_tree(folder_path);
      }));
    }
    if (errno != EEXIST)
      return offline_lease("could not take the lease on " + id + " in " + root_.string() + ": " + std::error_code(errno, std::generic_category()).message());

    // Someone holds it, or held it: judge what is there.
    std::optional<std::string> expect;  // the nonce of a stale lease; none: no readable lease
    if (auto l = read_lease(lease)) {
      const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
      // A pid means something only on the machine that wrote it, and 0 names no process. A crashed
      // process here thus frees its lease without waiting for the expiry.
      const bool gone_here = l->by == holder_ && l->pid != 0 &&
                             ((l->pid == me && !holding(l->nonce)) || (l->pid != me && !process_running(l->pid)));
      const bool expired = clock::now_unix_ms() >= l->expires_ms + kGraceMs;
      if (!gone_here && !expired) return busy(l->by);
      expect = l->nonce;
    } else {
      auto age = age_of(lease);
      // A time in the future gives a negative age and counts as held. A folder already gone has no
      // age and is reported busy too.
      if (!age || *age <= kUnreadableHeld) return busy("");
    }

    // Take it over: move it aside, then make sure what moved is what was judged.
    const fs::path aside = locks / (id + ".stale." + random_hex16());
    // The rename fails when the holder released the lease or another taker moved it first; either
    // way the loop tries mkdir again.
    if (::rename(lease.c_str(), aside.c_str()) != 0) {
      if (std::chrono::steady_clock::now() - started > kTakeoverRetry)
        return std::unexpected(SyncError::busy("could not take the lease on " + id));
      continue;
    }
    // Between the judgement and the rename another taker may have put a fresh lease at this path.
    // The move is right only if the nonce is still the one judged, or the file is still
    // unreadable.
    auto moved = read_lease(aside);
    const bool matches = expect ? (moved && moved->nonce == *expect) : !moved.has_value();
    if (!matches) {
      ::rename(aside.c_str(), lease.c_str());  // when it will not go back, it ends by expiry
      return std::unexpected(SyncError::busy("another machine took the lease on " + id + " at the same moment"));
    }
    // The path is free but not yet ours: the next mkdir may still lose to another taker.
    remove_tree(aside);
  }
}

}  // namespace rez::sync::folder
