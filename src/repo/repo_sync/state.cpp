/*
 * Maps the sync record to and from JSON and keeps it on disk, one file in each project folder. A
 * change takes one process-wide mutex, reads the record, edits the copy and writes it back whole.
 * Plain reads take no lock and rely on the file being replaced by a rename, so they see the old or
 * the new text. Reading has no error to report, while writing returns a Status.
 */
#include "repo/repo_sync/state.hpp"

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "service/logs/logs.hpp"
#include "base/paths/paths.hpp"

namespace rez::repo_sync {

namespace fs = std::filesystem;

const json::Words<SyncState>& json_words(SyncState) {
  // These words are what the file holds. A word outside the table makes the whole record
  // unreadable, so renaming one turns existing files into defaults.
  static const json::Words<SyncState> w{{"idle", SyncState::Idle},
                                        {"pushing", SyncState::Pushing},
                                        {"pending", SyncState::Pending},
                                        {"blocked", SyncState::Blocked},
                                        {"failed", SyncState::Failed}};
  return w;
}

const json::Record<LeftOutFile>& LeftOutFile::json_record() {
  static const auto r = json::record<LeftOutFile>("LeftOutFile", json::field("path", &LeftOutFile::path),
                                                  json::field("bytes", &LeftOutFile::bytes));
  return r;
}

const json::Record<RepoSync>& RepoSync::json_record() {
  using R = RepoSync;
  // The order of the fields is the order of the keys in the written file. A key that is missing
  // leaves its member at the default, so `{"wantCloud":true}` is a complete record.
  static const auto r = json::record<R>(
      "RepoSync", json::field("wantCloud", &R::want_cloud).defaulted(), json::field("pending", &R::pending).defaulted(),
      json::field("state", &R::state).defaulted(), json::field("lastError", &R::last_error), json::field("hint", &R::hint),
      json::field("lastPushedSha", &R::last_pushed_sha), json::field("lastPushedAt", &R::last_pushed_at),
      json::field("blockedAtSha", &R::blocked_at_sha), json::field("leftOut", &R::left_out).defaulted(),
      json::field("attempts", &R::attempts).defaulted(), json::field("retryAfterMs", &R::retry_after_ms));
  return r;
}

namespace {
constexpr std::size_t kMostBytes = 1u << 20;
std::mutex g_lock;
}  // namespace

RepoSync read(const fs::path& folder) {
  auto got = filesys::read_regular(folder / kFileName, kMostBytes, false);
  if (!got.bytes) return {};
  auto parsed = json::read<RepoSync>(*got.bytes);
  return parsed ? std::move(*parsed) : RepoSync{};
}

Status write(const fs::path& folder, const RepoSync& state) {
  if (auto made = paths::create_dirs(folder); !made) return made;
  return paths::write_atomic(folder / kFileName, json::to_json_pretty(state) + "\n");
}

std::mutex& lock() { return g_lock; }

// The callback runs while the mutex is held, and a std::mutex cannot be taken twice by one thread.
// So the callback must not call `change` or set_want_cloud, and neither may a caller that already
// holds `lock()`.
Status change(const fs::path& folder, const std::function<void(RepoSync&)>& change) {
  std::lock_guard held(g_lock);
  RepoSync s = read(folder);
  change(s);
  auto written = write(folder, s);
  if (!written)
    logs::write_entry(logs::Level::Warn, "checkpoint", "repo-sync",
                      "could not write " + (folder / kFileName).string() + ": " + written.error().message);
  return written;
}

Status set_want_cloud(const fs::path& folder, bool on) {
  return change(folder, [on](RepoSync& s) {
    s.want_cloud = on;
    // Only a pending state is reset; Failed or Blocked stays, as do `attempts` and the retry time.
    // The leftover time has no effect on due_for_retry, which looks at `pending` first.
    if (!on) {
      s.pending = false;
      if (s.state == SyncState::Pending) s.state = SyncState::Idle;
    }
  });
}

}  // namespace rez::repo_sync

REZ_JSON_RECORD(rez::repo_sync::LeftOutFile);
REZ_JSON_RECORD(rez::repo_sync::RepoSync);
