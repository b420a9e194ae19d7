/*
 * Stores, removes, appends and reads files. The write functions build a list of operations for
 * apply_batch, which stages the new contents, flushes them when that is on, then renames or
 * removes in list order while telling the watcher what it did. An error while staging leaves the
 * targets untouched; one during the commits leaves the earlier operations in place. Two
 * process-wide tables, each behind its own mutex, hold the staging files in use and the folder
 * times after a batch; they steer the sweep of leftovers. Appends write straight to their file,
 * and reads share one loop that waits while a file is busy.
 */
#include "store/atomic/atomic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/leftovers.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "store/watch/watch.hpp"

namespace rez::store::atomic {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Together with the pid this keeps staging names apart within the process, even when two threads
// write the same target at once.
std::atomic<std::uint64_t> counter{0};

// Staging files this process is working on. A sweep treats files with its own pid as leftovers
// unless they are listed here, so a path goes in before its file is created and comes out after
// the file is renamed or removed.
struct InFlight {
  std::mutex m;
  std::set<std::string> paths;
};
// Never destroyed: a blocking job may still stage a file while the process
// exits, after static objects are gone.
InFlight& in_flight() {
  static InFlight& f = *new InFlight;
  return f;
}

// The modification time each folder had when a batch last finished in it. While it still matches,
// no entry was added or removed since, and listing the folder again can be skipped.
struct SweptCache {
  std::mutex m;
  std::map<std::string, std::int64_t> folders;
};
SweptCache& swept() {
  static SweptCache c;
  return c;
}

std::optional<std::int64_t> folder_mtime(const fs::path& folder) {
  struct stat sb;
  if (::stat(folder.c_str(), &sb) != 0) return std::nullopt;
  return watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, 0).mtime_ns;
}

void remember_folder(const fs::path& folder) {
  auto t = folder_mtime(folder);
  if (!t) return;
  auto& c = swept();
  std::lock_guard lk(c.m);
  // Bounds the memory. Dropping the entries costs no more than one extra sweep for each folder
  // used again.
  if (c.folders.size() > 4096) c.folders.clear();
  c.folders[folder.string()] = *t;
}

// A folder is swept when it was not seen before, when its time differs from the remembered one, or
// when it cannot be stat'ed.
bool needs_sweep(const fs::path& folder) {
  auto t = folder_mtime(folder);
  auto& c = swept();
  std::lock_guard lk(c.m);
  auto it = c.folders.find(folder.string());
  return !t || it == c.folders.end() || it->second != *t;
}

// One staged write. live stays true while the staging file still has to be removed if the batch
// ends early.
struct Staged {
  fs::path path;
  FileStamp stamp;
  bool live = true;
};

// Can be called twice for one file, as live turns the second call into nothing. The file goes
// before its in-flight entry, so another thread's sweep does not meet it unlisted; a file already
// gone is no error here.
void drop_staging(Staged& s) {
  if (!s.live) return;
  std::error_code ec;
  fs::remove(s.path, ec);
  {
    auto& f = in_flight();
    std::lock_guard lk(f.m);
    f.paths.erase(s.path.string());
  }
  s.live = false;
}

void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& q : list)
    if (q == p) return;
  list.push_back(p);
}

WriteError os_error(int e) { return WriteError{std::error_code(e, std::generic_category()), {}}; }

}  // namespace

bool flush_setting(const char* value) { return !(value && std::string_view(value) == "0"); }

bool flush_enabled() {
  static const bool on = [] {
    const auto v = env::raw("REZ_STORE_FSYNC");
    return flush_setting(v ? v->c_str() : nullptr);
  }();
  return on;
}

bool is_retryable_rename_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::device_or_resource_busy;
}

// Looser than the parse in sweep_leftovers: `z.md.tmp.1` is refused here as a staging name, yet
// the sweep leaves it alone.
bool is_not_staging_name(std::string_view name) {
  if (name.size() == 5) return name != ".tmp.";
  return name.find(".tmp.") == std::string_view::npos;
}

bool process_is_alive(long long pid) { return filesys::process_alive(pid); }

std::string long_path(std::string_view p) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // Short paths and those that already carry the prefix come back unchanged.
  if (p.rfind("\\\\?\\", 0) == 0 || p.size() < 240) return std::string(p);
  auto backslashes = [](std::string s) {
    for (auto& c : s)
      if (c == '/') c = '\\';
    return s;
  };
  bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && is_sep(p[2]);
  // Windows takes what follows the prefix literally, so forward slashes must be turned first:
  // `C:/` and 237 more bytes make 240 and become `\\?\C:\` and the same 237.
  if (drive) return "\\\\?\\" + backslashes(std::string(p));
  bool unc = p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]);
  // The two leading separators give way to the prefix: `//srv/b...` becomes `\\?\UNC\srv\b...`.
  if (unc) return "\\\\?\\UNC\\" + backslashes(std::string(p.substr(2)));
  return std::string(p);
}

std::size_t sweep_leftovers(const fs::path& folder) {
  std::size_t deleted = 0;
  std::error_code ec;
  const long long self = ::getpid();
  const std::int64_t now_ns = rez::clock::now_unix_ms() * 1'000'000;
  // An error from the listing ends the loop, so a folder that is missing gives 0 instead of a
  // failure.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp.") == std::string::npos) continue;
    const auto staged = filesys::staging_name(name);
    if (!staged) continue;
    {
      // This has to come before the pid test, which would otherwise condemn the files other
      // threads of this process are staging right now.
      auto& f = in_flight();
      std::lock_guard lk(f.m);
      if (f.paths.contains(it->path().string())) continue;
    }
    // A file with our own pid that is not in flight belongs to no running batch; it may come from
    // an earlier process that had the same pid.
    bool remove = staged->pid == self || !process_is_alive(staged->pid);
    // A pid that is alive may since have passed to an unrelated process, so age decides: more than
    // 600 s and the file goes. A time in the future, or a failed lstat, keeps it.
    if (!remove) {
      struct stat sb;
      if (::lstat(it->path().c_str(), &sb) == 0) {
        auto t = watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, 0).mtime_ns;
        remove = t < now_ns && now_ns - t > 600'000'000'000LL;
      }
    }
    if (remove) {
      std::error_code rec;
      if (fs::remove(it->path(), rec)) ++deleted;
    }
  }
  return deleted;
}

// Returns one outcome for each write, in batch order, and none for removals. On an error the
// outcomes are dropped, even if some operations were already committed.
WriteResult<std::vector<WriteOutcome>> apply_batch(const std::vector<FileOp>& ops) {
  std::vector<WriteOutcome> outcomes;
  std::size_t writes = 0;
  for (const auto& op : ops)
    if (op.kind != FileOp::Kind::Remove) ++writes;
  outcomes.reserve(writes);

  const bool flush = flush_enabled();
  // Staged files of a batch are flushed together, a run of them at a time,
  // so that the file system commits them at once; one alone as it is staged.
  const bool flush_together = flush && writes > 1;
  // Limits how many descriptors wait open. A batch of 1100 writes is flushed as runs of 512, 512
  // and 76.
  constexpr std::size_t kFlushRun = 512;
  std::vector<Staged> staged;
  staged.reserve(writes);
  std::vector<int> unflushed;
  std::vector<fs::path> created, touched, seen;
  // Runs on every way out: closes the descriptors not yet handed to a flush and removes the
  // staging files still live. After a full success both parts find nothing to do.
  struct Cleanup {
    std::vector<Staged>& s;
    std::vector<int>& open;
    ~Cleanup() {
      for (int fd : open) filesys::current().close(fd);
      for (auto& x : s) drop_staging(x);
    }
  } cleanup{staged, unflushed};
  // On the real file system a run is flushed on a thread of its own while
  // the next one is staged; the flush of the run before is waited for
  // first, and every run is flushed before the first rename. A file
  // system a test installed is called in order, on this thread.
  const bool overlap = &filesys::current() == &filesys::real();
  std::future<int> flushing;  // destroyed, so waited for, before cleanup runs
  // Returns 0 or an errno. With overlap, a failed run is reported by the next call or by
  // flush_all, as the flush started here has not finished when this returns.
  auto flush_run = [&]() -> int {
    if (flushing.valid())
      if (const int e = flushing.get()) return e;
    if (unflushed.empty()) return 0;
    if (!overlap) {
      const int e = filesys::flush_files(unflushed);
      unflushed.clear();
      return e;
    }
    flushing = std::async(std::launch::async, [run = std::move(unflushed)] { return filesys::flush_files(run); });
    // The vector was moved from; clearing it makes it certainly empty for the next run.
    unflushed.clear();
    return 0;
  };
  // Sends off the last, partly filled run and waits for it. After this no flush is pending, and a
  // failure in any run has been seen.
  auto flush_all = [&]() -> int {
    if (const int e = flush_run()) return e;
    return flushing.valid() ? flushing.get() : 0;
  };
  const std::string pid = std::to_string(::getpid());

  // The fingerprints of the large writes (what the watcher knows its own
  // writes by) are taken on a thread of their own, in batch order, while the
  // batch stages and flushes; each is waited for where its write is recorded.
  constexpr std::size_t kPrintApart = 1u << 20;
  // Indices into ops in ascending order; print_of relies on that order.
  std::vector<std::size_t> large;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind != FileOp::Kind::Remove && ops[i].bytes.size() >= kPrintApart &&
        ops[i].bytes.size() <= watch::kFingerprintLimit)
      large.push_back(i);
  std::future<std::vector<watch::Fingerprint>> printing;
  if (!large.empty()) {
    try {
      // ops is captured by reference, which holds because the future's destructor waits for the
      // thread on an early return. large is copied, so the thread does not share it with print_of.
      printing = std::async(std::launch::async, [&ops, large] {
        std::vector<watch::Fingerprint> out;
        out.reserve(large.size());
        for (std::size_t i : large) out.push_back(watch::fingerprint(ops[i].path.filename().string(), ops[i].bytes));
        return out;
      });
    } catch (const std::system_error&) {
      large.clear();  // no thread to be had: each is taken where its write is recorded
    }
  }
  std::optional<std::vector<watch::Fingerprint>> prints;
  std::size_t next_print = 0;
  // Must be called once for each large write, in batch order, even for one that is skipped. With
  // large = {0, 2, 4}, leaving out the call for 2 would keep next_print at 1, and the write at 4
  // would get null. Null tells the caller that no fingerprint was prepared.
  auto print_of = [&](std::size_t op_index) -> const watch::Fingerprint* {
    if (next_print >= large.size() || large[next_print] != op_index) return nullptr;
    // A future gives its value once, so the whole list is kept from the first use on.
    if (!prints) prints = printing.get();
    return &(*prints)[next_print++];
  };

  // Stage every write in full before any target is touched.
  for (const auto& op : ops) {
    if (op.kind == FileOp::Kind::Remove) continue;
    const fs::path& target = op.path;
    fs::path parent = target.parent_path();
    // A bare file name has an empty parent; "." stands in so that the folder can be listed,
    // stat'ed and synced.
    fs::path folder = parent.empty() ? fs::path(".") : parent;
    bool first_time = true;
    for (const auto& s : seen)
      if (s == folder) first_time = false;
    if (first_time) {
      // A folder is looked for once a batch, however many files go into it.
      std::error_code ec;
      if (!parent.empty() && !fs::exists(parent, ec)) {
        // Notes the missing folders before they are made, deepest first: `new/deep/x.md` gives
        // `new/deep`, then `new`. The flush at the end needs them. The break stops at a root,
        // which is its own parent.
        for (fs::path a = parent; !a.empty() && !fs::exists(a, ec); a = a.parent_path()) {
          created.push_back(a);
          if (a == a.parent_path()) break;
        }
        if (int e = paths::create_service_dirs(parent).value()) return std::unexpected(os_error(e));
      }
      seen.push_back(folder);
      // Comes before this batch's first file in the folder, while the remembered time can still
      // match.
      if (needs_sweep(folder)) sweep_leftovers(folder);
    }
    fs::path tmp = target;
    tmp += ".tmp." + pid + "." + std::to_string(counter.fetch_add(1));
    {
      // Listed before the file exists, so that a sweep in another thread cannot see it unlisted.
      auto& f = in_flight();
      std::lock_guard lk(f.m);
      f.paths.insert(tmp.string());
    }
    // One entry for each write, in batch order; the commit loop pairs them up by counting.
    staged.push_back(Staged{tmp, {}, true});
    // Staged beside its target, with the umask's say over the mode.
    auto sb = filesys::stage_open(tmp, op.bytes, filesys::StageOptions{0644, false, flush && !flush_together});
    if (!sb) {
      // The stage removed what it made, and never a file it did not create.
      {
        auto& f = in_flight();
        std::lock_guard lk(f.m);
        f.paths.erase(tmp.string());
      }
      staged.back().live = false;
      return std::unexpected(os_error(sb.error().error));
    }
    // Taken from the staging file, yet valid for the target later, because a rename keeps the
    // file's size and modification time.
    staged.back().stamp =
        watch::stamp_of_stat(sb->st.st_mtim.tv_sec, sb->st.st_mtim.tv_nsec, static_cast<std::uint64_t>(sb->st.st_size));
    add_unique(touched, folder);
    if (!flush_together) {
      filesys::current().close(sb->fd);
    } else {
      // The descriptor now belongs to the run, which needs it open for the flush.
      unflushed.push_back(sb->fd);
      if (unflushed.size() == kFlushRun)
        if (int e = flush_run()) return std::unexpected(os_error(e));
    }
  }
  // Content must be on disk before its name is. Otherwise a crash after the rename could leave the
  // target's name pointing at data that was never written.
  if (flush_together)
    if (int e = flush_all()) return std::unexpected(os_error(e));

  // Commit in batch order.
  std::size_t next = 0;
  // op_index walks all operations, next only the staged ones, since a removal has no staging file.
  for (std::size_t op_index = 0; op_index < ops.size(); ++op_index) {
    const FileOp& op = ops[op_index];
    if (op.kind == FileOp::Kind::Remove) {
      // A target that does not exist has nothing to keep, so that error is let through here and in
      // the removal below: removing a missing file succeeds.
      auto kept = watch::keep_aside(op.path);
      if (!kept && kept.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(WriteError{kept.error(), "could not keep the unreadable file " + op.path.string() +
                                                            " aside before removing it: " + kept.error().message()});
      {
        auto guard = watch::path_lock(op.path);
        if (int e = filesys::current().remove(op.path); e != 0 && e != ENOENT) return std::unexpected(os_error(e));
        watch::clear_unreadable(op.path);
        watch::record_removed(op.path);
      }
      add_unique(touched, op.path.parent_path().empty() ? fs::path(".") : op.path.parent_path());
      continue;
    }
    Staged& s = staged[next++];
    if (op.kind == FileOp::Kind::WriteIfUnchanged) {
      struct stat sb;
      // The file must exist with the expected size and time; a missing one counts as changed. Only
      // an expected stamp whose extra is 0 can match.
      bool holds = ::stat(op.path.c_str(), &sb) == 0 && op.expected.extra == 0 &&
                   watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, 0).mtime_ns == op.expected.mtime_ns &&
                   static_cast<std::uint64_t>(sb.st_size) == op.expected.size;
      if (!holds) {
        (void)print_of(op_index);
        drop_staging(s);
        outcomes.push_back(WriteOutcome{false, {}});
        continue;
      }
    }
    auto kept = watch::keep_aside(op.path);
    if (!kept && kept.error() != std::errc::no_such_file_or_directory)
      return std::unexpected(WriteError{kept.error(), "could not keep the unreadable file " + op.path.string() +
                                                          " aside before replacing it: " + kept.error().message()});
    {
      // The rename and the notes about it stay under one lock, so a holder of the same path lock
      // does not see the one without the other.
      auto guard = watch::path_lock(op.path);
      if (auto r = filesys::commit(s.path, op.path, /*retry_busy=*/true); !r) {
        drop_staging(s);  // the commit removed it; the in-flight entry goes too
        WriteError e = os_error(r.error().error);
        e.at_rename = true;
        return std::unexpected(std::move(e));
      }
      watch::clear_unreadable(op.path);
      {
        auto& f = in_flight();
        std::lock_guard lk(f.m);
        f.paths.erase(s.path.string());
      }
      s.live = false;
      watch::record_written(op.path, op.bytes, s.stamp, print_of(op_index));
      outcomes.push_back(WriteOutcome{true, s.stamp});
    }
  }

  if (flush) {
    // The folders the renames and removals changed, and the parents of the
    // folders this batch made, so that the new entries last.
    std::set<std::string> synced;
    for (const auto& f : touched)
      if (synced.insert(f.string()).second) filesys::sync_folder(f);
    for (const auto& c : created) {
      auto parent = c.parent_path();
      if (synced.insert(parent.string()).second) filesys::sync_folder(parent);
    }
  }
  // Comes last because the renames and removals themselves change the folder's time. Recorded
  // earlier, it would not match and the next batch would sweep for nothing.
  for (const auto& f : touched) remember_folder(f);
  return outcomes;
}

// Keeps one stamp for each write; a conditional write that was skipped gives a default stamp, so
// positions still line up.
WriteResult<std::vector<FileStamp>> apply_batch_collect(const std::vector<FileOp>& ops) {
  auto r = apply_batch(ops);
  if (!r) return std::unexpected(r.error());
  std::vector<FileStamp> out;
  out.reserve(r->size());
  for (const auto& o : *r) out.push_back(o.written ? o.stamp : FileStamp{});
  return out;
}

WriteResult<void> apply_batch_ok(const std::vector<FileOp>& ops) {
  auto r = apply_batch(ops);
  if (!r) return std::unexpected(r.error());
  return {};
}

WriteResult<void> write_files(const std::vector<std::pair<fs::path, std::string>>& files) {
  std::vector<FileOp> ops;
  ops.reserve(files.size());
  for (const auto& [p, b] : files) ops.push_back(FileOp::write(p, b));
  return apply_batch_ok(ops);
}

WriteResult<FileStamp> write_one(const fs::path& path, std::string_view bytes) {
  return write_one_moving(path, std::string(bytes));
}

WriteResult<FileStamp> write_one_moving(const fs::path& path, std::string&& bytes) {
  // Built in place: a braced list would copy the bytes once more.
  std::vector<FileOp> ops;
  ops.push_back(FileOp::write(path, std::move(bytes)));
  auto r = apply_batch(ops);
  if (!r) return std::unexpected(r.error());
  // A batch of one plain write that succeeds has exactly one outcome.
  return r->at(0).stamp;
}

WriteResult<WriteOutcome> write_if_unchanged(const FileStamp& expected, const fs::path& path, std::string_view bytes) {
  auto r = apply_batch({FileOp::write_if_unchanged(expected, path, std::string(bytes))});
  if (!r) return std::unexpected(r.error());
  return r->at(0);
}

WriteResult<void> append_line(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    ec = paths::create_service_dirs(path.parent_path());
    if (ec) return std::unexpected(WriteError{ec, {}});
  }
  // Opened for reading too, because the last byte is looked at below; O_APPEND places the write at
  // the end of the file.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(WriteError{last_error(), {}});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return std::unexpected(WriteError{last_error(), {}});
  std::string line;
  // An empty file needs no newline in front. For one holding `a\nb`, appending `c` writes `\nc\n`.
  if (sb.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, sb.st_size - 1) == 1 && last != '\n') line.push_back('\n');
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  line.append(text);
  line.push_back('\n');
  auto guard = watch::path_lock(path);
  if (int e = filesys::current().write_all(fd, line)) return std::unexpected(os_error(e));
  // Asked again after the write, as the watcher is told the new total size.
  if (::fstat(fd, &sb) != 0) return std::unexpected(WriteError{last_error(), {}});
  watch::record_appended(path, static_cast<std::uint64_t>(sb.st_size));
  return {};
}

// The conversion brings an errno from the system category into the generic one. Codes of other
// categories stay where they are and are not busy, even if their number equals a busy errno.
bool is_busy_error(const std::error_code& ec) {
  const std::error_condition c = ec.default_error_condition();
  return c.category() == std::generic_category() && filesys::is_busy_errno(c.value());
}

namespace {
Result<std::string, std::error_code> read_once(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  struct stat sb;
  // The size is just a hint for the buffer. The loop reads until read returns 0, so a file that
  // grows or reports size 0 is still read to its end.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}
}  // namespace

// Share one flag among several reads to pay for the waits once: the table adds up to 1560 ms, and
// after that a busy file fails on its first attempt. The flag is not cleared here.
Result<std::string, std::error_code> read_retry(const fs::path& path, std::atomic<bool>& busy) {
  if (busy) {
    auto r = read_once(path);
    return r;
  }
  auto r = store::read_with_retry(path, kReadWaitsMs);
  if (!r && is_busy_error(r.error())) busy = true;
  return r;
}

Result<std::string, ReadFailure> read_text(const fs::path& path) {
  auto r = store::read_with_retry(path, kReadWaitsMs);
  if (!r) return std::unexpected(ReadFailure{r.error(), is_busy_error(r.error())});
  if (!rez::text::valid_utf8(*r))
    return std::unexpected(ReadFailure{std::make_error_code(std::errc::illegal_byte_sequence), false});
  return std::move(*r);
}

Result<std::string, std::error_code> read_string_retry(const fs::path& path, std::atomic<bool>& busy) {
  auto r = read_retry(path, busy);
  if (r && !rez::text::valid_utf8(*r)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return r;
}

}  // namespace rez::store::atomic

namespace rez::store {

// N waits allow N + 1 attempts, with no sleep after the last; an empty table means a single
// attempt. Success or an error that is not busy returns without waiting.
Result<std::string, std::error_code> read_with_retry(const std::filesystem::path& path, std::span<const int> waits_ms) {
  auto r = atomic::read_once(path);
  for (int w : waits_ms) {
    if (r || !atomic::is_busy_error(r.error())) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(w));
    r = atomic::read_once(path);
  }
  return r;
}

}  // namespace rez::store
