/*
 * Keeps a project's tasks in step across three places: one Markdown file per task, an in-memory
 * cache of parsed records keyed by id, and the rows of index group "tasks". Single reads compare a
 * file's stamp with the cached one and parse again when they differ; listings load the whole
 * folder once, then serve the cache or query the index. Writes hold the folder lock, render with a
 * fresh hlc, write the files and pass through apply_written, which updates cache and index. s.m
 * guards the in-memory state; where index_m is needed too, it is taken first.
 */
#include "v2/tasks/tasks.hpp"

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/logs/logs.hpp"
#include "storedb/razud/razud.hpp"
#include "store/atomic/atomic.hpp"
#include "store/text/hlc.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/text/record.hpp"
#include "store/watch/watch.hpp"
#include "v2/collections/collections.hpp"
#include "v2/items/items.hpp"
#include "v2/order/order.hpp"
#include "v2/quarantine/quarantine.hpp"
#include "v2/tasks/task_file.hpp"

namespace rez::v2_tasks {

namespace {

namespace idx = store::index;
namespace store_db = store::store_db;
using store::store_db::Conn;
using store::store_db::Stmt;

const std::string kGroup = "tasks";
// Also a marker: get puts this text into its error for a passing failure, and get_many searches
// for it to tell such a failure, which ends the call, from a broken file, which is left out.
// Without it in get's sentence, get_many would return short lists whenever files cannot be opened
// for a moment.
constexpr std::string_view kBusyNote = "cannot be read just now (too many files open? try again in a moment)";

std::string not_a_task_id(std::string_view id) { return "'" + std::string(id) + "' is not a task id"; }

// The one sentence for a file that cannot be parsed, used for errors, the log and the quarantine
// alike. Its promise of a last good version is kept by get, which returns the cached task when the
// new text fails.
std::string does_not_read(const fs::path& path, std::uint64_t line, std::string_view reason) {
  return path.string() + " does not read as a task (line " + std::to_string(line) + ": " + std::string(reason) +
         ") — fix the file; until then REZ shows its last good version, if it has one";
}

// The line of the first byte that is not part of a UTF-8 sequence.
std::uint64_t first_bad_utf8_line(std::string_view text) {
  std::uint64_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3,
    // 0xF0 gives 4. A stray continuation byte such as 0x80, or a byte such as 0xFF, gives 0 and is
    // bad at once.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is bad as well. For "ab", a newline and then 0xFF,
    // the newline has already raised line to 2, so 2 is returned.
    if (n == 0 || i + n > text.size() || !text::valid_utf8(text.substr(i, n))) return line;
    if (c == '\n') ++line;
    i += n;
  }
  // Reached when the whole text is valid, with the number of newlines plus one; callers therefore
  // check valid_utf8 first.
  return line;
}

// The time parse gives to createdAt and updatedAt when the file lacks them: the modification time
// in whole seconds, so reading an unchanged file again gives the same record. 1,999,999,999 ns
// becomes 1 second after the epoch. With no stamp, or a time of 0 or before, it is the current
// time.
std::string default_time(const std::optional<FileStamp>& st) {
  if (st && st->mtime_ns > 0)
    return time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(st->mtime_ns / 1'000'000'000));
  return time::now_rfc3339();
}

// Passes the hlc found in a file to the store handle, the same handle that render asks for its
// next stamp. A task without a text hlc is passed over.
void observe(TaskStore& s, const TaskRecord& rec) {
  if (auto hlc = task_file::text_key(rec.extra, "hlc")) store::store_handle::observe_stamp(s.h, *hlc);
}

std::string db_text(const store::store_db::StoreDbError& e) { return store::store_db::error_display(e); }

// Orders a missing rank before a present one, as stored_before does for cached tasks, so both
// paths of get_many return the same order. Two missing ranks count as equal here, and the caller
// falls back to the id.
bool rank_less(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && b;
  return *a < *b;
}

// Keeps the list pointer beside the id-to-place map: get_many compares that pointer with the
// current list to see whether the places still belong to it.
std::shared_ptr<const TaskPositions> positions_of(const std::shared_ptr<const std::vector<TaskPtr>>& list) {
  auto pos = std::make_shared<TaskPositions>();
  pos->list = list;
  pos->at.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) pos->at.emplace((*list)[i]->task.id, i);
  return pos;
}

// The caller holds s.m. Both go together, as the places point into the list. A reader that already
// took the shared pointers keeps its old list unchanged.
void drop_sorted(TaskStore& s) {
  s.sorted.reset();
  s.positions.reset();
}

// Pairs by position, so a batch must begin with the writes of rendered in the same order; removals
// and other files may follow, as in save_all. With 3 rendered tasks and 5 stamps the first 3
// stamps are used. The rendered entries are moved out and are of no use afterwards.
std::vector<Written> pair_up(std::vector<Rendered>& rendered, const std::vector<FileStamp>& stamps) {
  std::vector<Written> out;
  out.reserve(rendered.size());
  for (std::size_t i = 0; i < rendered.size(); ++i)
    out.push_back(Written{std::move(rendered[i]), i < stamps.size() ? stamps[i] : FileStamp{}});
  return out;
}

}  // namespace

namespace {
std::atomic<bool> g_warm_up{true};
constexpr std::int64_t kWarmDelayMs = 1000;
}  // namespace

// Read when store_of builds a store, so a change reaches stores made later and leaves existing
// ones as they are.
void set_warm_up(bool on) { g_warm_up = on; }

// Sets the earliest moment for the warm-up, kWarmDelayMs from now. apply_written moves it further
// out, so a run of writes does not meet a full load starting in the background.
TaskStore::TaskStore(store::StoreHandle& handle, bool warm)
    : h(handle), warm_up(warm), warm_after_ms(clock::monotonic_ms() + kWarmDelayMs) {}

TaskStore::~TaskStore() = default;  // `warm` joins first

// One store per handle, created on first use and kept in the handle's readers. Lookup and creation
// share one hold of readers_m, so two threads asking at once get the same store. The static
// registers the hooks once per process, whichever handle comes first.
std::shared_ptr<TaskStore> store_of(store::StoreHandle& h) {
  static const bool hooked = [] {
    store::store_handle::add_close_hook([](store::StoreHandle& hh) {
      std::any dropped;  // let go outside the lock: a running warm-up is joined
      {
        std::lock_guard lk(hh.readers_m);
        if (auto it = hh.readers.find("tasks"); it != hh.readers.end()) {
          dropped = std::move(it->second);
          hh.readers.erase(it);
        }
      }
    });
    // Brings the index rows in line first, then calls get for the listed files so that changed
    // ones are parsed again and the quarantine is updated. The results are dropped on purpose: one
    // file that fails does not stop the step.
    store::store_handle::add_revalidate_step("tasks", [](store::StoreHandle& hh) {
      auto s = store_of(hh);
      (void)sync_index(*s, nullptr);
      for (const auto& id : file_ids(hh.folder)) (void)get(*s, id);
    });
    return true;
  }();
  (void)hooked;
  std::lock_guard lk(h.readers_m);
  auto& slot = h.readers["tasks"];
  // A key that is new in readers holds an empty any, so the cast gives null and a store is made.
  if (auto* p = std::any_cast<std::shared_ptr<TaskStore>>(&slot)) return *p;
  auto s = std::make_shared<TaskStore>(h, g_warm_up.load());
  slot = s;
  return s;
}

// Must be called without s.m held. It starts the background load once the tasks or the index have
// been loaded by a caller and the delay is over; before that it returns, and a later read tries
// again.
void start_warm_up(TaskStore& s) {
  if (!s.warm_up) return;
  std::lock_guard lk(s.m);
  if (s.warm_started || !(s.loaded || s.indexed)) return;
  if (s.warm_after_ms && clock::monotonic_ms() < *s.warm_after_ms) return;
  // Set in the same hold of the lock as the check above, so two readers cannot both start a
  // thread. sorted_list calls start_warm_up from within that thread as well, and finds it set.
  s.warm_started = true;
  // The thread uses s by reference, so the store has to outlive it. Its first step takes s.m and
  // may wait until this function has let go of the lock.
  s.warm = std::jthread([&s] {
    try {
      // Failures are left for the callers, who see them on their own reads.
      (void)load_all(s);
      (void)ensure_index(s);
      (void)sorted_list(s);
    } catch (...) {
      fault::caught("task store warm-up");
    }
  });
}

bool warm_up_started(TaskStore& s) {
  std::lock_guard lk(s.m);
  return s.warm_started;
}

fs::path tasks_dir(const TaskStore& s) { return s.h.folder / "tasks"; }
fs::path task_path(const TaskStore& s, std::string_view id) { return items::file_path(tasks_dir(s), id); }

namespace {

// Three states: present with a stamp for a regular file, present without one when its metadata
// could not be read, and not present when there is no file; path then names the .md file.
struct Located {
  fs::path path;
  std::optional<FileStamp> stamp;
  bool present = false;  // false: no file to read
};

// The task's file as the item-path rule finds it (.md, else .mdx), with its
// stamp from the same metadata call. A link or folder of that name is no
// file: links in the tasks folder are never followed.
Located locate(const TaskStore& s, std::string_view id) {
  const fs::path dir = tasks_dir(s);
  for (const char* ext : {".md", ".mdx"}) {
    fs::path p = dir / (std::string(id) + ext);
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0) {
      // A missing name moves on to .mdx. Another error must not, or an existing .md file that
      // cannot be looked at would be passed over for an .mdx file or count as no task.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Located{std::move(p), std::nullopt, true};  // the read says what is wrong
    }
    if (!S_ISREG(sb.st_mode)) continue;
    return Located{std::move(p),
                   store::watch::stamp_of_stat(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, static_cast<std::uint64_t>(sb.st_size)),
                   true};
  }
  return Located{dir / (std::string(id) + ".md"), std::nullopt, false};
}

}  // namespace

std::optional<FileStamp> file_stamp(const TaskStore& s, std::string_view id) { return locate(s, id).stamp; }

// Answers without touching the task's file, so the result may be older than the file. The cache is
// asked first; the index counts only after it was brought in line with the folder, and a failure
// there means no stamp is known.
std::optional<std::string> known_hlc(TaskStore& s, std::string_view id) {
  {
    std::lock_guard lk(s.m);
    if (auto it = s.cache.find(std::string(id)); it != s.cache.end() && it->second.task)
      return task_file::text_key(it->second.task->extra, "hlc");
    if (!s.indexed) return std::nullopt;
  }
  auto index = store::store_handle::shared_index(s.h);
  if (!index) return std::nullopt;
  auto item = idx::get_item(**index, kGroup, std::string(id));
  if (!item || !*item) return std::nullopt;
  return (*item)->hlc;
}

bool is_loaded(TaskStore& s) {
  std::lock_guard lk(s.m);
  return s.loaded;
}

// ---- reading ----

namespace {

// The task parsed from its file's text; the stamp was taken before the read.
Result<std::optional<FileRead>, TaskReadError> parse_text(TaskStore& s, std::string_view id, const fs::path& path,
                                                          const std::optional<FileStamp>& stamp,
                                                          const std::string& text) {
  // Checked before parsing so that the error can name the line of the first bad byte. The false in
  // both errors marks them as lasting, so get sends the file to the quarantine and does not ask
  // the caller to try again.
  if (!text::valid_utf8(text))
    return std::unexpected(
        TaskReadError{does_not_read(path, first_bad_utf8_line(text), "the file is not valid UTF-8"), false});
  auto parsed = task_file::parse(id, text, default_time(stamp));
  if (!parsed)
    return std::unexpected(TaskReadError{does_not_read(path, parsed.error().line, parsed.error().reason), false});
  auto task = std::make_shared<const TaskRecord>(std::move(*parsed));
  observe(s, *task);
  return std::optional<FileRead>{FileRead{stamp, std::move(task)}};
}

// Transient is set for the errors the atomic store counts as busy; get and load_chunk then fail
// the call and do not treat the file as broken.
TaskReadError read_error(const fs::path& path, const std::error_code& ec) {
  return TaskReadError{"read " + path.string() + ": " + ec.message(), store::atomic::is_busy_error(ec)};
}

// Reads the task at its located file; the stamp was taken before the read.
Result<std::optional<FileRead>, TaskReadError> read_at(TaskStore& s, std::string_view id, const Located& at) {
  if (!at.present) return std::optional<FileRead>{};
  auto text = store::read_with_retry(at.path, store::atomic::kReadWaitsMs);
  if (!text) {
    // The file was there for locate and gone at the read: a removed task, not an error.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<FileRead>{};
    return std::unexpected(read_error(at.path, text.error()));
  }
  return parse_text(s, id, at.path, at.stamp, *text);
}

// One opening of a task's file by the item-path rule (.md, else .mdx): the
// stamp comes from the opened file itself, so the listing's load costs one
// path lookup per file and the stamp belongs to the text that is read. A
// link, folder or other special file of that name is no file (never
// followed, never waited on).
struct Opened {
  // Three outcomes for load_chunk: text is set, failed is set, or neither, which means there is no
  // file to load.
  Located at;
  std::optional<std::string> text;  // none: no file, or the read failed
  std::error_code failed;
};

Opened open_and_read(const TaskStore& s, std::string_view id) {
  const fs::path dir = tasks_dir(s);
  for (const char* ext : {".md", ".mdx"}) {
    fs::path p = dir / (std::string(id) + ext);
    auto f = filesys::RegularFile::open_retrying(p, /*no_links=*/true, store::atomic::kReadWaitsMs);
    if (!f) {
      // No file of that name, a link (ELOOP), or a folder or other special
      // file (EINVAL): the next name is looked at.
      const int e = f.error();
      if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EINVAL) continue;
      return Opened{Located{std::move(p), std::nullopt, true}, std::nullopt, std::error_code(e, std::generic_category())};
    }
    // Before 1970 a stamp's time is 0, as the watch's stamps have it.
    Opened out{Located{std::move(p), FileStamp{std::max<std::int64_t>(f->mtime_ns(), 0), f->size(), 0}, true},
               std::nullopt, {}};
    // The size the stamp gives, then on to the end should the file have grown.
    auto text = f->read_rest(0);
    if (text) out.text = std::move(*text);
    else out.failed = std::error_code(text.error(), std::generic_category());
    return out;
  }
  return Opened{Located{dir / (std::string(id) + ".md"), std::nullopt, false}, std::nullopt, {}};
}

}  // namespace

// Goes past the cache and changes neither it nor the quarantine. An invalid id is an error here,
// while get treats it as no task.
Result<std::optional<FileRead>, TaskReadError> read_file(TaskStore& s, std::string_view id) {
  if (!store::is_valid_id(id)) return std::unexpected(TaskReadError{not_a_task_id(id), false});
  return read_at(s, id, locate(s, id));
}

// Serves the cached task while the file's stamp matches, else reads the file again. The result is
// a null pointer for an invalid id or a missing file, and an error when there is nothing to serve.
// s.m is let go before the read, so slow disk work does not hold up other callers.
Result<TaskPtr, std::string> get(TaskStore& s, std::string_view id) {
  if (!store::is_valid_id(id)) return TaskPtr{};
  start_warm_up(s);
  std::optional<TaskCacheEntry> cached;
  {
    std::lock_guard lk(s.m);
    if (auto it = s.cache.find(std::string(id)); it != s.cache.end()) cached = it->second;
  }
  const Located at = locate(s, id);
  // The cached stamp has to exist: two absent stamps would compare equal, and a task whose file is
  // gone would be served from the cache.
  if (cached && cached->stamp && at.stamp == cached->stamp) return cached->task;
  auto r = read_at(s, id, at);
  const fs::path& path = at.path;
  if (!r) {
    // A passing failure is an error even with a cached version at hand, because at this point the
    // cached stamp no longer matches the file.
    if (r.error().transient)
      return std::unexpected("task " + std::string(id) + " " + std::string(kBusyNote) + ": " + r.error().sentence);
    // After a lasting failure the last good version is served. Its cache entry keeps the old
    // stamp, so the next call reads the file again and picks up a repaired text at once.
    quarantine::report_file(path, r.error().sentence);
    if (cached) return cached->task;
    return std::unexpected(r.error().sentence);
  }
  if (!*r) {
    std::lock_guard lk(s.m);
    // The sorted list is dropped when an entry was really there; asking for unknown ids leaves it
    // standing.
    if (s.cache.erase(std::string(id))) drop_sorted(s);
    return TaskPtr{};
  }
  quarantine::clear_file(path);
  FileRead& fr = **r;
  // A read without a stamp could not be compared with the file later, so it is served and not
  // cached. The second look at the stamp happens under s.m, which works because file_stamp takes
  // no lock itself.
  if (fr.stamp) {
    std::lock_guard lk(s.m);
    // A file that changed while it was read is served but not kept.
    if (file_stamp(s, id) == fr.stamp) {
      s.cache[std::string(id)] = TaskCacheEntry{fr.stamp, fr.task};
      drop_sorted(s);
    }
  }
  return fr.task;
}

// Gives a copy the caller may change; the record behind get's pointer is const and shared with the
// cache.
Result<std::optional<TaskRecord>, std::string> get_copy(TaskStore& s, std::string_view id) {
  auto t = get(s, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<TaskRecord>{};
  return std::optional<TaskRecord>{**t};
}

// Brings the group's rows in line with the folder's files. ensure_index passes the index it
// already holds; a null one stands for the handle's shared index. Setting indexed is left to
// ensure_index.
Result<void, std::string> sync_index(TaskStore& s, const idx::IndexPtr& given) {
  idx::IndexPtr index = given;
  if (!index) {
    auto shared = store::store_handle::shared_index(s.h);
    if (!shared) return std::unexpected(shared.error());
    index = *shared;
  }
  const fs::path folder = tasks_dir(s);
  idx::RowBuilder builder = [](std::string_view id,
                               std::string_view text) -> Result<idx::IndexRow, store::yaml::ParseError> {
    auto parsed = task_file::parse(id, text, time::now_rfc3339());
    if (!parsed) return std::unexpected(store::yaml::ParseError{parsed.error().reason, parsed.error().line});
    return task_file::index_row(*parsed);
  };
  auto report = idx::refresh(*index, kGroup, folder, "md", std::nullopt, builder, idx::refresh_threads(), false);
  if (!report) return std::unexpected(db_text(report.error()));
  // A file that does not parse is reported and does not fail the call. One that could not be
  // opened does, since its row may be missing or out of date and a listing would be wrong without
  // notice.
  for (const auto& q : report->quarantined) {
    const fs::path path = task_path(s, q.id);
    quarantine::report_file(path, does_not_read(path, q.line, q.message));
  }
  if (!report->busy_new.empty() || !report->failed.empty()) {
    const std::size_t n = report->busy_new.size() + report->failed.size();
    return std::unexpected("the tasks cannot be listed just now: " + std::to_string(n) +
                           " file(s) could not be opened (" + std::generic_category().message(EMFILE) +
                           "; too many files open? try again in a moment)");
  }
  return {};
}

// Runs sync_index until it has succeeded once, then just hands out the shared index; when
// apply_written clears indexed, the next call compares the folder again. It takes s.m itself, so
// the caller must not hold it.
Result<idx::IndexPtr, std::string> ensure_index(TaskStore& s) {
  auto index = store::store_handle::shared_index(s.h);
  if (!index) return std::unexpected(index.error());
  {
    std::lock_guard lk(s.m);
    if (s.indexed) return *index;
  }
  // Callers that arrive together wait here, and the second look at indexed lets them use the first
  // one's work without another scan. s.m stays free during the scan, so cached reads go on.
  std::lock_guard ilk(s.index_m);
  {
    std::lock_guard lk(s.m);
    if (s.indexed) return *index;
  }
  if (auto ok = sync_index(s, *index); !ok) return std::unexpected(ok.error());
  std::lock_guard lk(s.m);
  s.indexed = true;
  return *index;
}

// A count of 0 means the number is unknown and gives 4; otherwise it is capped, so 2 stays 2 and
// 16 becomes 8.
unsigned load_workers(unsigned hardware_threads) {
  if (hardware_threads == 0) return 4;
  return std::min(hardware_threads, 8u);
}

namespace {

struct Loaded {
  std::string id;
  FileRead read;
};

struct Listed {
  std::string id;
};

// A chunk whose reader failed (or an index check that did).
constexpr std::string_view kReaderStopped = "the tasks cannot be listed just now: a reader stopped unexpectedly";

// Reads one chunk of the listed files in order; the first passing failure
// stops it.
std::optional<std::string> load_chunk(TaskStore& s, const std::vector<Listed>& files, std::size_t from,
                                      std::size_t to, std::vector<Loaded>& out) {
  for (std::size_t i = from; i < to; ++i) {
    const std::string& id = files[i].id;
    Opened opened = open_and_read(s, id);
    const Located& at = opened.at;
    // Starts as "no file", which stands when open_and_read found neither a text nor a failure.
    Result<std::optional<FileRead>, TaskReadError> r = std::optional<FileRead>{};
    if (opened.text)
      r = parse_text(s, id, at.path, at.stamp, *opened.text);
    else if (opened.failed)
      r = std::unexpected(read_error(at.path, opened.failed));
    if (!r) {
      // A passing failure ends the whole listing, since a task silently left out would look
      // deleted. A broken file is logged, quarantined and skipped, so it does not hide the others.
      if (r.error().transient)
        return "the tasks cannot be listed just now: " + r.error().sentence +
               " (too many files open? try again in a moment)";
      if (at.stamp) items::log_left_out(at.path, *at.stamp, r.error().sentence);
      quarantine::report_file(at.path, r.error().sentence);
      continue;
    }
    if (!*r) continue;
    quarantine::clear_file(at.path);
    out.push_back(Loaded{id, std::move(**r)});
  }
  return std::nullopt;
}

}  // namespace

// Fills the cache from the folder; after one success later calls return at once. s.m must not be
// held. Two callers may load side by side, and the merge at the end deals with entries that are
// already there.
Result<void, std::string> load_all(TaskStore& s) {
  {
    std::lock_guard lk(s.m);
    if (s.loaded) return {};
  }
  // The index check runs beside the reading: both start from the folder's
  // files, and the load counts only once the index is in line with them.
  std::optional<Result<idx::IndexPtr, std::string>> checked;
  std::vector<Loaded> all;
  std::optional<std::string> fail;
  parallel::scope([&](parallel::Scope& scope) {
    parallel::Worker check = scope.spawn([&] { checked = ensure_index(s); });
    const fs::path dir = tasks_dir(s);
    // Names only: each worker looks at its files itself (regular files
    // only, links are never followed), so the listing costs no metadata call.
    auto scanned = items::scan(dir, "md", false);
    std::vector<Listed> files;
    if (!scanned) {
      fail = scanned.error();
    } else {
      files.reserve(scanned->size());
      for (auto& e : *scanned) files.push_back(Listed{std::move(e.stem)});
    }
    // Few files are read on this thread. From 64 on the work is split: 100 files and 8 workers
    // give chunks of 13, so 8 chunks, the last one with 9 files.
    if (files.size() < 64) {
      if (!fail) fail = load_chunk(s, files, 0, files.size(), all);
    } else {
      const unsigned workers = load_workers(std::thread::hardware_concurrency());
      const std::size_t chunk = parallel::ceil_div(files.size(), workers);
      const std::size_t chunks = parallel::ceil_div(files.size(), chunk);
      // One slot per chunk for its tasks and its failure, found as from / chunk: with chunks of
      // 13, the one starting at 26 uses slot 2. No two threads share a slot, so no lock is needed.
      std::vector<std::vector<Loaded>> parts(chunks);
      std::vector<std::optional<std::string>> fails(chunks);
      const std::vector<bool> read = parallel::each_chunk_on_own_thread(
          files.size(), chunk,
          [&](std::size_t from, std::size_t to) { fails[from / chunk] = load_chunk(s, files, from, to, parts[from / chunk]); });
      // A chunk whose reader did not finish has to count as a failure, as its part may hold just
      // some of its tasks.
      for (std::size_t c = 0; c < chunks; ++c)
        if (!read[c]) fails[c] = std::string(kReaderStopped);
      // Failures are taken in file order, so the message does not depend on which thread failed
      // first.
      for (std::size_t c = 0; c < chunks && !fail; ++c) fail = fails[c];
      for (auto& p : parts)
        for (auto& l : p) all.push_back(std::move(l));
    }
    // The index check ends before the load counts.
    if (!check.join()) checked.emplace(std::unexpected(std::string(kReaderStopped)));
  });
  // Nothing reaches the cache unless both the index check and the reading succeeded; loaded then
  // stays false and the next call starts afresh.
  if (!*checked) return std::unexpected(checked->error());
  if (fail) return std::unexpected(*fail);
  std::lock_guard lk(s.m);
  // Say a file was read here with stamp A while a write cached it with stamp B. If the file still
  // has B, the cached entry stays; otherwise the version read here replaces it.
  for (auto& l : all) {
    // The id moves into a new entry; an entry already there leaves it as it is.
    auto [it, fresh] = s.cache.try_emplace(std::move(l.id), TaskCacheEntry{l.read.stamp, l.read.task});
    // A write or read that landed meanwhile may hold a newer version: the
    // one whose stamp the file still has stays.
    if (!fresh && it->second.stamp != l.read.stamp && file_stamp(s, l.id) != it->second.stamp)
      it->second = TaskCacheEntry{l.read.stamp, std::move(l.read.task)};
  }
  // Set in the same hold of the lock as the merge, so a caller that sees loaded also sees the full
  // cache.
  s.loaded = true;
  drop_sorted(s);
  return {};
}

namespace {

// Points into the record, so the pointer lasts no longer than the record. A rank that is not text
// counts as missing.
const std::string* rank_of(const TaskRecord& t) {
  const json::Value* v = t.extra.find("rank");
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Tasks without a rank come first, then rank by bytes, then id. Two different ids never compare as
// equal, so the order is fixed: two tasks of rank "a" go by id, and both stand after an unranked
// one.
bool stored_before(const TaskRecord& a, const TaskRecord& b) {
  const std::string* ra = rank_of(a);
  const std::string* rb = rank_of(b);
  if (!ra || !rb) {
    if (ra || rb) return !ra;
  } else if (int c = ra->compare(*rb); c != 0) {
    return c < 0;
  }
  return a.task.id < b.task.id;
}

// Returns the found tasks in stored order, not in the order asked, with unknown ids left out and
// repeats merged. Once all is loaded it works from the sorted list; before that it takes ranks
// from the index and reads just the files asked for, which spares a full load.
Result<std::vector<TaskPtr>, std::string> get_many(TaskStore& s, const std::vector<std::string>& ids) {
  std::vector<TaskPtr> out;
  if (is_loaded(s)) {
    start_warm_up(s);
    // From the places in the sorted list, which stands until the cache
    // changes (the warm-up and the listings build it).
    auto sorted = sorted_list(s);
    if (!sorted) return std::unexpected(sorted.error());
    std::shared_ptr<const TaskPositions> pos;
    {
      std::lock_guard lk(s.m);
      pos = s.positions;
    }
    if (!pos || pos->list != *sorted) pos = positions_of(*sorted);  // changed meanwhile: this call's own
    std::vector<std::size_t> at;
    at.reserve(ids.size());
    for (const auto& id : ids)
      if (auto it = pos->at.find(id); it != pos->at.end()) at.push_back(it->second);
    // Sorting the places gives the stored order without comparing ranks. If a stands at 0 and c at
    // 2, asking for c, a, c gives 2, 0, 2, then 0, 2, 2, and at last 0, 2.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());  // a repeated id is the same task
    out.reserve(at.size());
    for (std::size_t i : at) out.push_back((*pos->list)[i]);
    return out;
  }
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  std::vector<std::pair<std::optional<std::string>, std::string>> keys;
  for (const auto& id : ids) {
    auto row = idx::get_item(**index, kGroup, id);
    if (!row) return std::unexpected(db_text(row.error()));
    if (*row) keys.emplace_back((*row)->rank, id);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return rank_less(a.first, b.first);
    return a.second < b.second;
  });
  // unique drops equal neighbours, so it relies on the sort above to bring repeated ids together.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& [rank, id] : keys) {
    auto t = get(s, id);
    if (!t) {
      if (t.error().find(kBusyNote) != std::string::npos) return std::unexpected(t.error());
      const fs::path path = task_path(s, id);
      if (auto st = items::stamp_of(path)) items::log_left_out(path, *st, t.error());
      continue;
    }
    // The index can still name a task whose file is gone; get gives null for it and it is left
    // out.
    if (*t) out.push_back(std::move(*t));
  }
  return out;
}

// ---- listings ----

Result<std::shared_ptr<const std::vector<TaskPtr>>, std::string> sorted_list(TaskStore& s) {
  start_warm_up(s);
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  // Sorted from the cache under s.m and kept until drop_sorted. The vector is not changed
  // afterwards, so callers can walk it without the lock. positions is built from this same vector,
  // which get_many depends on.
  std::lock_guard lk(s.m);
  if (s.sorted) return s.sorted;
  auto v = std::make_shared<std::vector<TaskPtr>>();
  v->reserve(s.cache.size());
  for (const auto& [id, e] : s.cache) v->push_back(e.task);
  std::stable_sort(v->begin(), v->end(), [](const TaskPtr& a, const TaskPtr& b) { return stored_before(*a, *b); });
  s.sorted = v;
  s.positions = positions_of(v);
  return s.sorted;
}

// Copies the records, so the caller may change them; sorted_list shows the same tasks without that
// cost.
Result<std::vector<TaskRecord>, std::string> list(TaskStore& s) {
  auto sorted = sorted_list(s);
  if (!sorted) return std::unexpected(sorted.error());
  std::vector<TaskRecord> out;
  out.reserve((*sorted)->size());
  for (const auto& t : **sorted) out.push_back(*t);
  return out;
}

// Lists the tasks with at least one need. The entries are copied under s.m and sorted after it is
// let go.
Result<std::vector<TaskDependency>, std::string> dependencies(TaskStore& s) {
  start_warm_up(s);
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  std::vector<TaskDependency> out;
  {
    std::lock_guard lk(s.m);
    for (const auto& [id, e] : s.cache) {
      auto needs = task_file::needs_texts(e.task->extra);
      if (!needs.empty()) out.push_back(TaskDependency{id, std::move(needs)});
    }
  }
  std::sort(out.begin(), out.end(), [](const TaskDependency& a, const TaskDependency& b) {
    return std::tie(a.id, a.needs) < std::tie(b.id, b.needs);
  });
  return out;
}

// Three answers: an error, no value when there is no such task, and a list that is empty when the
// task has no needs.
Result<std::optional<std::vector<std::string>>, std::string> needs_of(TaskStore& s, std::string_view id) {
  auto t = get(s, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>{task_file::needs_texts((*t)->extra)};
}

namespace {

Result<std::vector<std::string>, std::string> query_ids(const idx::RecordIndex& index, std::string_view sql,
                                                        const std::function<void(Stmt&)>& bind) {
  // Column 0 is taken as the id, so the statement has to select it first. bind fills the numbered
  // places of the statement.
  auto r = store::store_db::read(index.db(), [&](Conn& c) -> store::store_db::DbResult<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = store::store_db::each_row(c, sql, bind, [&](Stmt& row) { out.push_back(row.text(0)); });
    if (!st) return store::store_db::db_fail(st.error());
    return out;
  });
  if (!r) return std::unexpected(db_text(r.error()));
  return std::move(*r);
}

}  // namespace

// Order and membership come from the index, the contents from the files through get_copy. A child
// whose file is gone is skipped; one that cannot be read and has no cached version fails the call.
Result<std::vector<TaskRecord>, std::string> children(TaskStore& s, std::string_view parent) {
  start_warm_up(s);
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  auto ids = query_ids(**index, "SELECT id FROM items WHERE grp = ?1 AND parent = ?2 ORDER BY rank, id",
                       [&](Stmt& st) { st.bind(1, kGroup).bind(2, parent); });
  if (!ids) return std::unexpected(ids.error());
  std::vector<TaskRecord> out;
  for (const auto& id : *ids) {
    auto t = get_copy(s, id);
    if (!t) return std::unexpected(t.error());
    if (*t) out.push_back(std::move(**t));
  }
  return out;
}

// Takes the index as it stands, without ensure_index, unlike id_page. move_to brings it in line
// beforehand, and its write has by then gone through apply_written.
Result<std::vector<std::string>, std::string> ordered_ids(TaskStore& s) {
  start_warm_up(s);
  auto index = store::store_handle::shared_index(s.h);
  if (!index) return std::unexpected(index.error());
  return query_ids(**index, "SELECT id FROM items WHERE grp = ?1 ORDER BY rank, id",
                   [&](Stmt& st) { st.bind(1, kGroup); });
}

Result<std::vector<std::string>, std::string> id_page(TaskStore& s, std::int64_t offset, std::int64_t limit) {
  start_warm_up(s);
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  return query_ids(**index, "SELECT id FROM items WHERE grp = ?1 ORDER BY rank, id LIMIT ?2 OFFSET ?3",
                   [&](Stmt& st) { st.bind(1, kGroup).bind(2, limit).bind(3, offset); });
}

// Counts the tasks that are not questions, finds the first one not done in stored order and counts
// those before it. For tasks that are done, open, done, open it gives total 4, done 2, the second
// task as next and position 1.
Result<TaskProgress, std::string> progress(TaskStore& s) {
  start_warm_up(s);
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  TaskProgress p;
  auto r = store::store_db::read((*index)->db(), [&](Conn& c) -> store::store_db::DbStatus {
    const std::string_view q = "question";
    auto bind = [&](Stmt& st) { st.bind(1, kGroup).bind(2, q); };
    // IS NOT also counts rows without a kind; with <> the comparison would be null and they would
    // drop out. The same goes for a missing status in the query for the next task.
    auto st = store::store_db::each_row(c, "SELECT count(*) FROM items WHERE grp = ?1 AND x1 IS NULL AND kind IS NOT ?2",
                                 bind, [&](Stmt& row) { p.total = row.int64(0); });
    if (!st) return st;
    st = store::store_db::each_row(
        c, "SELECT count(*) FROM items WHERE grp = ?1 AND x1 IS NULL AND kind IS NOT ?2 AND status = 'done'", bind,
        [&](Stmt& row) { p.done = row.int64(0); });
    if (!st) return st;
    std::optional<std::string> rank;
    st = store::store_db::each_row(c,
                            "SELECT rank, id FROM items WHERE grp = ?1 AND x1 IS NULL AND kind IS NOT ?2 AND status IS "
                            "NOT 'done' ORDER BY rank, id LIMIT 1",
                            bind, [&](Stmt& row) {
                              rank = row.opt_text(0);
                              p.next = row.text(1);
                            });
    // With no open task next stays empty, and position keeps its default as there is nothing to
    // count up to.
    if (!st || !p.next) return st;
    // COALESCE turns a missing rank into '' on both sides, because a comparison with null is not
    // true and would leave such rows uncounted. Equal ranks are settled by id, to agree with ORDER
    // BY rank, id.
    return store::store_db::each_row(
        c,
        "SELECT count(*) FROM items WHERE grp = ?1 AND x1 IS NULL AND kind IS NOT ?2 AND (COALESCE(rank, '') < "
        "COALESCE(?3, '') OR (COALESCE(rank, '') = COALESCE(?3, '') AND id < ?4))",
        [&](Stmt& row) { row.bind(1, kGroup).bind(2, q).bind(3, rank).bind(4, *p.next); },
        [&](Stmt& row) { p.position = row.int64(0); });
  });
  if (!r) return std::unexpected(db_text(r.error()));
  return p;
}

Result<void, std::string> check_loaded(TaskStore& s) { return load_all(s); }

Result<std::vector<std::string>, std::string> page(TaskStore& s, std::uint64_t offset, std::uint64_t limit) {
  // load_all also brings the index in line, so the shared index can be queried right after it.
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  auto index = store::store_handle::shared_index(s.h);
  if (!index) return std::unexpected(index.error());
  // The index takes signed numbers. A plain cast would turn 2^64 - 1 into -1; the clamp gives
  // INT64_MAX.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
  };
  auto rows = idx::rows_page(**index, kGroup, clamp(limit), clamp(offset));
  if (!rows) return std::unexpected(db_text(rows.error()));
  return std::move(*rows);
}

// A folder that cannot be listed gives no ids, so an empty result does not prove that there are no
// tasks.
std::vector<std::string> file_ids(const fs::path& project_folder) {
  auto ids = items::list_ids(project_folder / "tasks", "md");
  if (!ids) return {};
  return std::move(*ids);
}

// Calls visit for the tasks with at least one need and stops at the first false. The references
// are collected beforehand, so changes made during the visits are not seen.
Result<void, std::string> for_each_needs(TaskStore& s, const NeedsVisitor& visit) {
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  std::vector<std::pair<std::string, std::vector<idx::NeedsRef>>> all;
  {
    std::lock_guard lk(s.m);
    for (const auto& [id, e] : s.cache) {
      std::vector<idx::NeedsRef> refs;
      for (const auto& n : task_file::needs_texts(e.task->extra)) refs.push_back(idx::parse_needs_ref(n));
      if (!refs.empty()) all.emplace_back(id, std::move(refs));
    }
  }
  // Visited outside the state lock: a visitor may read the store.
  for (const auto& [id, refs] : all)
    if (!visit(id, refs)) break;
  return {};
}

Result<std::string, std::string> new_id(TaskStore& s) {
  // Probed under the folder lock: a caller that keeps holding it until its
  // task is written never shares the id with another writer of the project.
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  if (store::is_counter_ids()) {
    // Counter ids go one past the highest number in the cache: with 3 and 7 taken, 8 is tried
    // first and the gaps stay. A file that does not parse is missing from the cache, so the path
    // is probed too and its number passed over.
    if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
    std::lock_guard lk(s.m);
    std::uint64_t n = 0;
    for (const auto& [id, e] : s.cache)
      if (auto c = store::counter_number("task", id)) n = std::max(n, *c);
    for (std::uint64_t k = n + 1;; ++k) {
      std::string id = store::counter_id("task", k);
      std::error_code ec;
      if (!fs::exists(task_path(s, id), ec)) return id;
    }
  }
  for (;;) {
    std::string id = store::new_id("task");
    std::error_code ec;
    if (!fs::exists(task_path(s, id), ec)) return id;
  }
}

// ---- writes ----

Rendered render(TaskStore& s, const Task& task, json::Object extra) {
  // A fresh stamp replaces the one in extra, so a rendering counts as a new version. It is set
  // before the text is made, so that the text and the cached record carry the same hlc. The text
  // must be finished before extra is moved into the record.
  extra.set("hlc", json::Value(store::store_handle::next_stamp(s.h)));
  std::string text = task_file::render(task, extra);
  return Rendered{task.id, std::move(text), std::make_shared<const TaskRecord>(TaskRecord{task, std::move(extra)})};
}

// Called once the files are written, by callers that hold the folder lock. The stamps are those of
// the written files, so the next get finds a match and need not read them again.
void apply_written(TaskStore& s, const std::vector<Written>& written, const std::vector<std::string>& removed) {
  {
    std::lock_guard lk(s.m);
    for (const auto& w : written) s.cache[w.rendered.id] = TaskCacheEntry{w.stamp, w.rendered.task};
    for (const auto& id : removed) s.cache.erase(id);
    drop_sorted(s);
    s.warm_after_ms = clock::monotonic_ms() + kWarmDelayMs;
  }
  if (written.empty() && removed.empty()) return;
  // The project's write count (its file-activity mark under the projects
  // root): what was cached from its files is read again.
  razud::note_file_activity(s.h.registry ? s.h.registry->root : s.h.folder.parent_path(), s.h.project_id);
  std::vector<idx::IndexUpsert> upserts;
  upserts.reserve(written.size());
  for (const auto& w : written)
    upserts.push_back(
        idx::IndexUpsert{task_file::index_row(*w.rendered.task), w.stamp, idx::content_hash(w.rendered.text)});
  // An index failure is logged and not returned, as the files are already written and the rows can
  // be rebuilt from them. Clearing indexed makes the next ensure_index compare the folder.
  std::string failure;
  if (auto index = store::store_handle::shared_index(s.h); !index) {
    failure = index.error();
  } else if (auto ok = idx::apply(**index, kGroup, upserts, removed); !ok) {
    failure = db_text(ok.error());
  }
  if (failure.empty()) return;
  logs::warn("store", s.h.project_id + ": the task index could not take a write (" + failure +
                          "); it is rebuilt from the files on the next look");
  std::lock_guard lk(s.m);
  s.indexed = false;
}

// Replaces the task's own fields and keeps the extra keys, such as rank and needs, of the current
// version. The lock is held from the read to the cache update, so another writer taking it cannot
// change those keys in between. The id argument wins over the one in task.
Result<TaskRecord, std::string> write_one(TaskStore& s, std::string_view id, const Task& task) {
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  auto current = get(s, id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected("no such task: " + std::string(id));
  Task next = task;
  next.id = std::string(id);
  Rendered r = render(s, next, (*current)->extra);
  auto st = store::atomic::write_one(task_path(s, id), r.text);
  if (!st) return std::unexpected("write " + std::string(id) + ": " + st.error().text());
  // Copied now, because r is moved away in the next call.
  TaskRecord out = *r.task;
  apply_written(s, {Written{std::move(r), *st}}, {});
  return out;
}

// The texts under "blocks" in migrated.json, remembered after the first look even when there are
// none. save_all replaces the remembered list after its own write.
std::vector<std::string> blocks(TaskStore& s) {
  {
    std::lock_guard lk(s.m);
    if (s.migrated) return *s.migrated;
  }
  std::vector<std::string> out;
  if (auto text = store::read_with_retry(s.h.folder / "migrated.json", store::atomic::kReadWaitsMs)) {
    if (auto v = json::parse(*text); v && v->is_object()) {
      if (const json::Value* b = v->get_object()->find("blocks"); b && b->is_array()) {
        // All or nothing: ["a", 3] gives an empty list, not just "a".
        bool all_text = true;
        for (const auto& e : b->as_array()) all_text = all_text && e.is_string();
        if (all_text)
          for (const auto& e : b->as_array()) out.push_back(e.as_string());
      }
    }
  }
  std::lock_guard lk(s.m);
  s.migrated = out;
  return out;
}

// Builds path and bytes without writing, so that save_all can put the file into the same batch as
// the tasks.
std::pair<fs::path, std::string> migrated_file(const TaskStore& s, const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& b : list) a.push_back(json::Value(b));
  std::string bytes = json::write_pretty(json::Value(json::Object{{"blocks", json::Value(std::move(a))}}));
  bytes += '\n';
  return {s.h.folder / "migrated.json", std::move(bytes)};
}

Result<TasksDocument, std::string> read_all(TaskStore& s) {
  auto tasks = list(s);
  if (!tasks) return std::unexpected(tasks.error());
  return TasksDocument{std::move(*tasks), blocks(s)};
}

// Makes the stored tasks match the given list: new and changed ones are written, those not in it
// are removed, and its order becomes the ranks. All ids are checked first, so a bad one is refused
// before anything is written.
Result<void, std::string> save_all(TaskStore& s, const std::vector<Task>& tasks,
                                   const std::vector<std::string>& given_blocks) {
  for (const auto& t : tasks)
    if (!store::is_valid_id(t.id)) return std::unexpected(not_a_task_id(t.id));
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  if (auto index = ensure_index(s); !index) return std::unexpected(index.error());
  std::map<std::string, TaskCacheEntry> cache;
  std::optional<std::vector<std::string>> cached_blocks;
  {
    std::lock_guard lk(s.m);
    // A copy, so that s.m is not held through the rendering and the stamp checks below; the folder
    // lock stays held meanwhile.
    cache = s.cache;
    cached_blocks = s.migrated;
  }
  if (!cached_blocks) cached_blocks = blocks(s);
  // The present ranks in the new order, with none for a task that is new or unranked. assign_ranks
  // answers place by place, so entry i belongs to tasks[i].
  std::vector<std::optional<std::string>> current;
  current.reserve(tasks.size());
  for (const auto& t : tasks) {
    auto it = cache.find(t.id);
    current.push_back(it == cache.end() ? std::nullopt : task_file::text_key(it->second.task->extra, "rank"));
  }
  auto ranks = order::assign_ranks(current);
  if (!ranks) return std::unexpected(ranks.error());

  std::vector<store::atomic::FileOp> ops;
  std::vector<Rendered> rendered;
  std::set<std::string> given;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    given.insert(t.id);
    if (i >= ranks->size()) continue;
    auto it = cache.find(t.id);
    json::Object extra = it == cache.end() ? json::Object{} : it->second.task->extra;
    const bool reranked = task_file::text_key(extra, "rank") != (*ranks)[i];
    extra.set("rank", json::Value((*ranks)[i]));
    // A task with the same rank and fields is not rendered, so its file and hlc stay as they are.
    // Saving 100 tasks with one changed title writes one task file if the ranks hold.
    if (it != cache.end() && !reranked && to_value(it->second.task->task) == to_value(t)) continue;
    Task next = t;
    if (next.created_at.empty()) next.created_at = time::now_rfc3339();
    Rendered r = render(s, next, std::move(extra));
    // Writes enter ops in step with rendered and ahead of the removals, which pair_up needs to
    // match the stamps.
    ops.push_back(store::atomic::FileOp::write(task_path(s, t.id), r.text));
    rendered.push_back(std::move(r));
  }
  std::vector<std::string> removed;
  for (const auto& [id, e] : cache) {
    if (given.contains(id)) continue;
    // Only the version this store read is removed: a file another writer
    // has written since is not this list's to delete.
    if (e.stamp && file_stamp(s, id) == e.stamp) {
      ops.push_back(store::atomic::FileOp::remove(task_path(s, id)));
      removed.push_back(id);
    }
  }
  const bool write_blocks = given_blocks != *cached_blocks;
  if (write_blocks) {
    auto [path, bytes] = migrated_file(s, given_blocks);
    ops.push_back(store::atomic::FileOp::write(path, std::move(bytes)));
  }
  if (ops.empty()) return {};
  auto stamps = store::atomic::apply_batch_collect(ops);
  if (!stamps) return std::unexpected("write the tasks: " + stamps.error().text());
  // Remembered after the batch has succeeded; earlier, a failed write would leave blocks returning
  // a list that is not on disk.
  if (write_blocks) {
    std::lock_guard lk(s.m);
    s.migrated = given_blocks;
  }
  apply_written(s, pair_up(rendered, *stamps), removed);
  return {};
}

// Replaces the needs of the named tasks. An empty list removes the key, unknown ids are skipped,
// and touch decides whether updatedAt moves too.
Result<void, std::string> set_needs(TaskStore& s, const std::map<std::string, std::vector<std::string>>& needs,
                                   bool touch) {
  if (needs.empty()) return {};
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  if (auto index = ensure_index(s); !index) return std::unexpected(index.error());
  std::vector<store::atomic::FileOp> ops;
  std::vector<Rendered> rendered;
  for (const auto& [id, list] : needs) {
    auto t = get(s, id);
    if (!t) return std::unexpected(t.error());
    if (!*t) continue;
    json::Object extra = (*t)->extra;
    if (list.empty()) {
      extra.erase("needs");
    } else {
      json::Array a;
      for (const auto& n : list) a.push_back(json::Value(n));
      extra.set("needs", json::Value(std::move(a)));
    }
    // Equal needs mean no write and no new hlc, even with touch set.
    if (extra == (*t)->extra) continue;
    Task next = (*t)->task;
    if (touch) next.updated_at = collections::now_rfc3339_micros();
    Rendered r = render(s, next, std::move(extra));
    ops.push_back(store::atomic::FileOp::write(task_path(s, id), r.text));
    rendered.push_back(std::move(r));
  }
  if (ops.empty()) return {};
  auto stamps = store::atomic::apply_batch_collect(ops);
  if (!stamps) return std::unexpected("write the dependencies: " + stamps.error().text());
  apply_written(s, pair_up(rendered, *stamps), {});
  return {};
}

// Puts a task at a place by giving it a rank between its new neighbours, so one file is written
// and the others keep their ranks. A result without a value means that a neighbour has no rank or
// that no key was found between them; nothing has been written then.
Result<std::optional<std::vector<std::string>>, std::string> move_to(TaskStore& s, std::string_view id,
                                                                     std::uint64_t position) {
  using Out = std::optional<std::vector<std::string>>;
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  if (auto ok = load_all(s); !ok) return std::unexpected(ok.error());
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  auto t = get(s, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::unexpected("no such task: " + std::string(id));
  auto count = idx::count(**index, kGroup);
  if (!count) return std::unexpected(db_text(count.error()));
  // Places run from 0 to count - 1: with 4 tasks, position 9 becomes 3, the end.
  const std::uint64_t last = *count > 0 ? static_cast<std::uint64_t>(*count - 1) : 0;
  const std::uint64_t m = std::min(position, last);
  std::vector<std::optional<std::string>> rows;
  // The task itself is left out, so m is its place among the others. With the others ranked a, b,
  // c: m = 1 skips none and reads a and b, m = 0 reads just a, and m = 3 skips two and finds c
  // alone.
  auto st = store::store_db::read((*index)->db(), [&](Conn& c) {
    return store::store_db::each_row(
        c, "SELECT rank FROM items WHERE grp = ?1 AND id <> ?2 ORDER BY rank, id LIMIT ?3 OFFSET ?4",
        [&](Stmt& q) {
          q.bind(1, kGroup)
              .bind(2, id)
              .bind(3, std::int64_t(m > 0 ? 2 : 1))
              .bind(4, static_cast<std::int64_t>(m > 0 ? m - 1 : 0));
        },
        [&](Stmt& q) { rows.push_back(q.opt_text(0)); });
  });
  if (!st) return std::unexpected(db_text(st.error()));
  std::optional<std::string> lower, upper;
  // For m > 0 row 0 is the neighbour before and row 1 the one after; for m = 0 row 0 is the one
  // after. A side without a row stays open, as at both ends of the list.
  const std::size_t upper_at = m > 0 ? 1 : 0;
  if (m > 0 && !rows.empty()) {
    if (!rows[0]) return Out{};
    lower = rows[0];
  }
  if (rows.size() > upper_at) {
    if (!rows[upper_at]) return Out{};
    upper = rows[upper_at];
  }
  auto rank = store::rank::key_between(lower ? std::optional<std::string_view>(*lower) : std::nullopt,
                                       upper ? std::optional<std::string_view>(*upper) : std::nullopt);
  if (!rank) return Out{};
  // A rank that comes out the same needs no write; the ids are returned all the same.
  if (task_file::text_key((*t)->extra, "rank") != *rank) {
    json::Object extra = (*t)->extra;
    extra.set("rank", json::Value(*rank));
    Rendered r = render(s, (*t)->task, std::move(extra));
    auto written = store::atomic::write_one(task_path(s, id), r.text);
    if (!written) return std::unexpected("write " + std::string(id) + ": " + written.error().text());
    apply_written(s, {Written{std::move(r), *written}}, {});
  }
  auto ids = ordered_ids(s);
  if (!ids) return std::unexpected(ids.error());
  return Out{std::move(*ids)};
}

Result<TaskRecord, std::string> set_done(TaskStore& s, std::string_view id, bool done) {
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());
  auto t = get(s, id);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::unexpected("no such task: " + std::string(id));
  Task next = (*t)->task;
  next.status = done ? "done" : "todo";
  next.updated_at = collections::now_rfc3339_micros();
  return write_one(s, id, next);
}

// ---- files changed on disk ----

Result<RevalidationReport, std::string> revalidate(TaskStore& s, const std::vector<ChangedTaskFile>& changed,
                                                   const std::vector<std::string>& removed_ids,
                                                   const RestampPolicy& policy) {
  // Takes in files changed on disk. Cache and index are updated together at the end through
  // apply_written, so during the loop they still show the previous versions, which the comparison
  // of needs depends on.
  RevalidationReport report;
  if (changed.empty() && removed_ids.empty()) return report;
  auto index = ensure_index(s);
  if (!index) return std::unexpected(index.error());
  auto lock = store::store_handle::lock_folder(s.h);
  if (!lock) return std::unexpected(lock.error());

  std::vector<Written> updates;
  std::vector<Rendered> restamps;
  std::vector<store::atomic::FileOp> ops;
  for (const auto& f : changed) {
    if (!store::is_valid_id(f.id)) continue;
    if (file_stamp(s, f.id) != f.stamp) continue;  // changed again: handed over again later
    const fs::path path = task_path(s, f.id);
    if (!text::valid_utf8(f.text)) {
      const std::uint64_t line = first_bad_utf8_line(f.text);
      const std::string reason = "the file is not valid UTF-8";
      quarantine::report_file(path, does_not_read(path, line, reason));
      report.quarantined.push_back(QuarantinedTask{f.id, line, reason});
      continue;
    }
    auto parsed = task_file::parse(f.id, f.text, default_time(f.stamp));
    if (!parsed) {
      const std::string sentence = does_not_read(path, parsed.error().line, parsed.error().reason);
      items::log_left_out(path, f.stamp, sentence);
      auto found = quarantine::report_file(path, sentence);
      report.quarantined.push_back(QuarantinedTask{f.id, found.line, found.reason});
      continue;
    }
    quarantine::clear_file(path);
    observe(s, *parsed);
    const auto now_needs = task_file::needs_texts(parsed->extra);
    std::optional<std::vector<std::string>> before;
    {
      std::lock_guard lk(s.m);
      if (auto it = s.cache.find(f.id); it != s.cache.end()) {
        before = task_file::needs_texts(it->second.task->extra);
      } else if (auto row = idx::get_item(**index, kGroup, f.id); row && *row) {
        // A task that is not cached may have an index row; its parsed references are turned back
        // into texts so that both sides compare alike.
        std::vector<std::string> texts;
        for (const auto& n : (*row)->needs) texts.push_back(idx::render_needs_ref(n));
        before = std::move(texts);
      }
    }
    // Stays false for a task that was known and has no needs before or after. A task that has
    // needs sets it even if they are the same, since its other fields may have changed.
    if (!before || *before != now_needs || !now_needs.empty()) report.dependencies_touched = true;

    const auto hlc = task_file::text_key(parsed->extra, "hlc");
    // True for an edit that brought no stamp of its own: hlc is missing, does not parse, or is the
    // same as before. If it was X and the changed file still says X, the file qualifies; with a
    // new valid Y the writer has stamped it, and it is taken as it is.
    const bool qualifies = !hlc || !store::hlc::parse(*hlc) || (f.previous_hlc && *hlc == *f.previous_hlc);
    report.seen.push_back(f.id);
    // Without a policy nothing is restamped, and the policy is asked just about files that
    // qualify.
    if (!qualifies || !policy || !policy(path)) {
      updates.push_back(
          Written{Rendered{f.id, f.text, std::make_shared<const TaskRecord>(std::move(*parsed))}, f.stamp});
      continue;
    }
    Task next = parsed->task;
    const bool fill_created = next.created_at.empty();
    if (fill_created) next.created_at = time::now_rfc3339();
    next.updated_at = collections::now_rfc3339_micros();
    Rendered r = render(s, next, parsed->extra);
    // Hand-written comments in the front matter survive a restamp: line ends
    // become LF first, then only the stamp lines are replaced or added.
    const std::string lf = store::record::normalize_text(f.text);
    if (store::record::has_comment_lines(lf)) {
      std::vector<std::pair<std::string, std::string>> fields{
          {"hlc", task_file::text_key(r.task->extra, "hlc").value_or("")}, {"updatedAt", *next.updated_at}};
      if (fill_created) fields.emplace_back("createdAt", next.created_at);
      if (auto patched = store::record::set_fields_in_place(lf, fields)) r.text = std::move(*patched);
    }
    // Tied to the stamp of the text that was parsed, so a newer edit is not overwritten. ops and
    // restamps grow together, so outcome i belongs to restamp i.
    ops.push_back(store::atomic::FileOp::write_if_unchanged(f.stamp, path, r.text));
    restamps.push_back(std::move(r));
  }
  if (!ops.empty()) {
    auto outcome = store::atomic::apply_batch(ops);
    if (!outcome) return std::unexpected("restamp the tasks: " + outcome.error().text());
    for (std::size_t i = 0; i < restamps.size() && i < outcome->size(); ++i) {
      // A restamp that was not written is not reported as one, and neither cache nor index takes
      // its rendered version.
      if (!(*outcome)[i].written) continue;
      report.restamped.push_back(restamps[i].id);
      updates.push_back(Written{std::move(restamps[i]), (*outcome)[i].stamp});
    }
  }
  for (const auto& id : removed_ids) {
    // An id whose file exists again, under either extension, is not treated as removed.
    if (!store::is_valid_id(id) || file_stamp(s, id)) continue;
    quarantine::clear_file(task_path(s, id));
    report.removed.push_back(id);
  }
  if (!updates.empty() || !report.removed.empty()) apply_written(s, updates, report.removed);
  return report;
}

// The task's own keys win: an extra key of the same name is left out, so it does not appear twice.
json::Value record_json(const TaskRecord& rec) {
  json::Value v = to_value(rec.task);
  if (json::Object* o = v.get_object())
    for (const auto& [k, val] : rec.extra)
      if (!o->contains(k)) o->push_back(k, val);
  return v;
}

// Empty lists are written as [], so the five keys are present in every report.
json::Value report_json(const RevalidationReport& r) {
  auto texts = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Array q;
  for (const auto& e : r.quarantined)
    q.push_back(json::Value(json::Object{{"id", json::Value(e.id)},
                                         {"line", json::Value(static_cast<std::uint64_t>(e.line))},
                                         {"reason", json::Value(e.reason)}}));
  return json::Value(json::Object{{"seen", texts(r.seen)},
                                  {"removed", texts(r.removed)},
                                  {"quarantined", json::Value(std::move(q))},
                                  {"restamped", texts(r.restamped)},
                                  {"dependenciesTouched", json::Value(r.dependencies_touched)}});
}

}  // namespace rez::v2_tasks
