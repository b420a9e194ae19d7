// Opening a graph database. Beside the database <name> in its folder:
//   <name>.opening-<tag>        a marker being made, renamed at once to
//   <name>-open-<tag>           the open marker, locked while open, removed at close
//   <name>-open-suspect-<tag>   asks the next open for the full check
//   <name>.corrupt-<seconds>[-k] a damaged database moved aside (with -wal, -shm)
// A marker left unlocked by a dead opener makes the next open check the file.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite/sqlite.hpp"

namespace rez::sqlite {

namespace {

std::string open_errno(int e) { return std::strerror(e); }

// A leftover marker and the descriptor it was tested through. There is no destructor:
// open_drop_stale must close fd, which is -1 when the marker could not be opened.
struct StaleMarker {
  fs::path path;
  int fd = -1;
};

void open_warn(std::string_view msg, std::initializer_list<std::pair<const char*, std::string>> fields) {
  json::Object o;
  for (const auto& [k, v] : fields) o.push_back(k, json::Value(v));
  graph_util::log_line("warn", msg, json::Value(std::move(o)));
}

// A bare file name has an empty parent, which opendir and open would refuse, so it becomes ".".
fs::path open_folder(const fs::path& path) {
  const fs::path p = path.parent_path();
  return p.empty() ? fs::path(".") : p;
}

// Marker names are built from this both when writing and when scanning, so the two sides agree. A
// name that is not valid UTF-8 becomes empty.
std::string open_name(const fs::path& path) {
  const std::string n = path.filename().string();
  return text::valid_utf8(n) ? n : std::string();
}

// Syncs the marker and then its folder, because a new or renamed entry survives a power cut only
// once the folder is on disk too. Only a failed sync of the marker itself is reported.
bool open_sync_marker(int fd, const fs::path& dir, std::string& error) {
  if (::fsync(fd) != 0) {
    error = open_errno(errno);
    return false;
  }
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

// Logged once per process: exchange returns the earlier value, so just the first caller gets past
// it, even among threads.
void open_warn_unsynced(const fs::path& dir, const std::string& error) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  open_warn("graph open markers cannot be synced here: they are kept, but a power cut soon after an open may lose one",
            {{"dir", dir.string()}, {"error", error}});
}

// A held lock means a live opener.
bool open_marker_held(int fd) {
  // Probes without waiting. flock belongs to the open file, not the process, so a lock taken
  // through another descriptor here is seen as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  // Other errors count as not held.
  return errno == EWOULDBLOCK;
}

// Returns the device and inode, not a time. Comparing two results tells whether the path still
// names the same file; nothing is returned when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> open_creation_time(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The full Unicode lower-casing for the connection's lower().
void open_sql_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Must follow sqlite3_value_text: that call may convert the value, and the byte count is then
  // that of the UTF-8 text.
  const int n = sqlite3_value_bytes(argv[0]);
  const std::string low = text::to_lower(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
  // SQLITE_TRANSIENT makes SQLite copy the text, as low is gone after the return.
  sqlite3_result_text64(ctx, low.data(), low.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<ConnPtr> open_raw(const fs::path& path, int flags) {
  store::store_db::prepare_library();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle, which holds the message and must be closed;
    // closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(context_error("open " + path.string(), msg));
  }
  auto conn = std::make_unique<Conn>(db);
  // Lets a statement wait up to 5 s for another connection's lock instead of failing at once.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK)
    return fail(context_error("busy_timeout", sqlite3_errmsg(db)));
  // Replaces the built-in lower(), which folds ASCII only. It is marked deterministic so that
  // SQLite may use it in indexes.
  sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, open_sql_lower, nullptr,
                             nullptr, nullptr);
  return conn;
}

// The first column of the first row as text.
Result<std::string> open_scalar_text(Conn& c, std::string_view sql, std::string_view context) {
  auto st = c.prepare(sql);
  if (!st) return fail(context_error(context, db_text(st.error())));
  auto row = st->step();
  if (!row) return fail(context_error(context, db_text(row.error())));
  // No row gives an empty string, not an error.
  return *row ? st->text(0) : std::string();
}

// Returns the error text, or nothing on success or when the path has no folder part.
std::optional<std::string> open_make_dir(const fs::path& path) {
  if (!path.has_parent_path()) return std::nullopt;
  std::error_code ec = paths::create_service_dirs(path.parent_path());
  if (ec) return context_error("create " + path.parent_path().string(), ec.message());
  return std::nullopt;
}

// Unlinks before closing. Closing drops the lock, so in the other order a scan could find the
// marker unlocked and take this opener for dead. Setting fd to -1 makes a second call do nothing.
void open_release(OpenMarker& m) {
  if (m.fd < 0) return;
  if (::unlink(m.path.c_str()) != 0 && errno != ENOENT)
    open_warn("graph open marker could not be removed", {{"path", m.path.string()}, {"error", open_errno(errno)}});
  ::close(m.fd);
  m.fd = -1;
}

// Creates the marker under its opening name, locks it, and only then renames it, so other openers
// do not meet an open marker still waiting for its lock. The lock stays with the descriptor
// through the rename. On failure the caller gets nothing and may go on without a marker.
std::optional<OpenMarker> open_write_marker(const fs::path& path) {
  const fs::path dir = open_folder(path);
  const std::string name = open_name(path);
  const std::string tag = opener_tag();
  const fs::path opening = dir / (name + ".opening-" + tag);
  const fs::path marker = dir / (name + "-open-" + tag);
  const int fd = ::open(opening.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    open_warn("graph open marker could not be written: a crash now goes unchecked at the next open",
              {{"path", path.string()}, {"error", open_errno(errno)}});
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX) != 0)
    open_warn("graph open marker could not be locked", {{"path", opening.string()}, {"error", open_errno(errno)}});
  if (::rename(opening.c_str(), marker.c_str()) != 0) {
    // Saved first, because unlink and close may change errno.
    const int err = errno;
    ::unlink(opening.c_str());
    ::close(fd);
    open_warn("graph open marker could not be written: a crash now goes unchecked at the next open",
              {{"path", path.string()}, {"error", open_errno(err)}});
    return std::nullopt;
  }
  std::string error;
  // An unsynced marker is kept: it still shows a process crash, if not every power cut.
  if (!open_sync_marker(fd, dir, error)) open_warn_unsynced(dir, error);
  return OpenMarker{marker, fd};
}

// found is set by other processes' open markers, including those of live openers, and by suspect
// markers. suspect selects the full check. stale lists the markers to remove once the open
// succeeds.
struct Scan {
  bool found = false, suspect = false;
  std::vector<StaleMarker> stale;
};

// Sorts the folder's entries into opening, suspect and open markers of this database. A folder
// that cannot be listed gives an empty scan, and so no check.
Scan open_scan(const fs::path& path) {
  Scan s;
  const fs::path dir = open_folder(path);
  const std::string name = open_name(path);
  const std::string base = name + "-open", opening = name + ".opening-", suspect = name + "-open-suspect";
  const std::string own = opener_identity() + "-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return s;
  // Names are gathered first because the loop below unlinks entries, which could disturb a running
  // readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& entry : names) {
    if (!text::valid_utf8(entry)) continue;
    const fs::path p = dir / entry;
    if (entry.starts_with(opening)) {
      if (entry.substr(opening.size()).starts_with(own)) continue;
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto age = now - std::chrono::seconds(st.st_mtim.tv_sec);
      // A young opening marker may belong to an opener that has not locked it yet. After 10 s an
      // unlocked one is deleted; it never asks for a check, since its maker had not yet reached
      // the database.
      if (age < std::chrono::seconds(10)) continue;
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (!open_marker_held(fd)) ::unlink(p.c_str());
      ::close(fd);
      continue;
    }
    if (!entry.starts_with(base)) continue;
    // The base must end the name or be followed by a dash: for g.db, "g.db-open" and "g.db-open-7"
    // count, "g.db-opened" does not.
    if (entry.size() > base.size() && entry[base.size()] != '-') continue;
    const bool is_suspect = entry.starts_with(suspect);
    const std::string tag = entry.size() > base.size() ? entry.substr(base.size() + 1) : std::string();
    // This process's own open markers are no sign of a crash. Its suspect markers still count, as
    // they ask for a check on purpose.
    if (!is_suspect && tag.starts_with(own)) continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Removed since the listing, so its opener closed normally.
      if (errno == ENOENT) continue;
      s.found = true;
      // The lock cannot be tested without access, but unlinking needs rights on the folder only,
      // so removal is still tried later. After other errors the database is checked and the marker
      // stays.
      if (errno == EACCES || errno == EPERM) s.stale.push_back(StaleMarker{p, -1});
      continue;
    }
    s.found = true;
    // No lock test here: mark_suspect never locks its marker.
    if (is_suspect) {
      s.suspect = true;
      s.stale.push_back(StaleMarker{p, fd});
      continue;
    }
    // A marker with no tag is taken as stale without testing its lock.
    if (!tag.empty() && open_marker_held(fd)) {
      ::close(fd);
      continue;
    }
    s.stale.push_back(StaleMarker{p, fd});
  }
  return s;
}

// Closes every descriptor in the list. The files are deleted only with remove set; after a failed
// open they stay, so the next open checks again.
void open_drop_stale(std::vector<StaleMarker>& stale, bool remove) {
  for (StaleMarker& m : stale) {
    if (remove && ::unlink(m.path.c_str()) != 0 && errno != ENOENT)
      open_warn("graph open marker of a closed opener could not be removed",
                {{"path", m.path.string()}, {"error", open_errno(errno)}});
    if (m.fd >= 0) ::close(m.fd);
    m.fd = -1;
  }
  stale.clear();
}

// The file's check after a crash or a damage report; nothing when it passes.
std::optional<std::string> open_check(Conn& c, const fs::path& path, bool full) {
  const std::string_view check = full ? "PRAGMA integrity_check" : "PRAGMA quick_check";
  auto verdict = open_scalar_text(c, check, check);
  if (!verdict) return verdict.error().message;
  // A passing quick check ends here. A full check, or a quick one that found damage, goes on to
  // the full-text index, which may be repairable.
  if (!full && *verdict == "ok") return std::nullopt;
  auto exists = open_scalar_text(c, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name = 'chunks_fts')", "sqlite_master");
  if (!exists) return exists.error().message;
  bool rebuilt = false;
  if (*exists == "1") {
    // The nonzero rank makes FTS5 compare the index with its content table as well as with itself.
    auto fts = c.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)");
    if (!fts) {
      const std::string first = db_text(fts.error());
      // An error such as a lock is returned as it is, so that open does not treat the file as
      // damaged.
      if (!is_corruption(first)) return context_error("full-text index check", first);
      if (auto r = c.exec("INSERT INTO chunks_fts(chunks_fts) VALUES ('rebuild')"); !r)
        return context_error("rebuild the full-text index (" + first + ")", db_text(r.error()));
      // The text starts with SQLite's own corruption message so that is_corruption matches it and
      // open moves the file aside; the return for a bad verdict below does the same.
      if (auto again = c.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)"); !again)
        return "database disk image is malformed: the full-text index is still damaged after a rebuild: " +
               db_text(again.error());
      rebuilt = true;
      // The first verdict may have described the index that was just rebuilt, so the check runs
      // again.
      verdict = open_scalar_text(c, check, check);
      if (!verdict) return verdict.error().message;
    }
  }
  if (*verdict != "ok") return "database disk image is malformed: " + std::string(check) + " says '" + *verdict + "'";
  if (rebuilt) open_warn("graph database's full-text index was damaged: rebuilt from its chunks", {{"path", path.string()}});
  return std::nullopt;
}

// Serialises the move among threads of this process; it does not reach other processes.
std::mutex& open_move_aside_lock() {
  static std::mutex m;
  return m;
}

// Renames the database with its -wal and -shm files, so that no old log is left beside the new
// database. A second move within the same second gets "-1", then "-2". A failed rename stops
// there, with earlier renames kept.
Result<fs::path> open_move_aside(const fs::path& path, const std::string& damage) {
  const std::string raw = path.filename().string();
  const fs::path dir = open_folder(path);
  const std::string stem = raw + ".corrupt-" + std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  fs::path target = dir / stem;
  std::error_code ec;
  for (int k = 1; fs::exists(target, ec); ++k) target = dir / (stem + "-" + std::to_string(k));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = dir / (raw + suffix);
    if (!fs::exists(from, ec)) continue;
    if (::rename(from.c_str(), (target.string() + suffix).c_str()) != 0)
      return fail(context_error("move the corrupt database aside (" + damage + ")", open_errno(errno)));
  }
  return target;
}

}  // namespace

ZavavAb::ZavavAb(ZavavAb&& o) noexcept
    : conn_(std::move(o.conn_)), marker_(std::move(o.marker_)), moved_to_(std::move(o.moved_to_)) {
  // A moved-from optional still holds a value, so without this reset the destructor of o could
  // release the marker that now belongs here.
  o.marker_.reset();
}

ZavavAb& ZavavAb::operator=(ZavavAb&& o) noexcept {
  if (this != &o) {
    // Releases this object's own connection and marker before they are overwritten.
    close();
    conn_ = std::move(o.conn_);
    marker_ = std::move(o.marker_);
    moved_to_ = std::move(o.moved_to_);
    o.marker_.reset();
  }
  return *this;
}

ZavavAb::~ZavavAb() { close(); }

// The connection goes first: the marker has to outlast SQLite's last writes, or a crash during
// them would leave no trace. Calling it again does nothing.
void ZavavAb::close() {
  conn_.reset();
  if (marker_) open_release(*marker_);
  marker_.reset();
}

// Names this process by pid and the clock at first use. A pid alone can be reused, and a dead
// opener's marker would then be skipped as our own.
const std::string& opener_identity() {
  static const std::string id = [] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Rounds down to 100 ns: 1234567 gives 12345 steps, then 1234500, written as hex 12d644. A
    // clock at or before the epoch gives 0.
    const std::uint64_t steps = ns > 0 ? static_cast<std::uint64_t>(ns) / 100 : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(steps * 100));
    return std::to_string(::getpid()) + "." + buf;
  }();
  return id;
}

// The counter keeps tags apart within the process, as the O_EXCL creation of markers needs: pid
// 412 might give "412.12d644-0", then "412.12d644-1".
std::string opener_tag() {
  static std::atomic<std::uint64_t> counter{0};
  return opener_identity() + "-" + std::to_string(counter.fetch_add(1));
}

std::string marker_base(const fs::path& path) { return open_name(path) + "-open"; }

// Looks for known phrases in any letter case. A match lets open move the database aside, so
// passing errors such as "database is locked" must not match.
bool is_corruption(std::string_view error) {
  const std::string low = text::ascii_lower(error);
  for (const char* w : {"database disk image is malformed", "not a database", "malformed database schema",
                        "fts5: corruption", "sqlite_corrupt", "sqlite_notadb"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

Result<ConnPtr> open_connection(const fs::path& path, std::string_view scope) {
  if (auto bad = open_make_dir(path)) return fail_with(std::move(*bad));
  // NOMUTEX turns off SQLite's per-connection lock, so two threads must not use this connection at
  // the same time.
  auto conn = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn;
  Conn& c = **conn;
  // Turning a new file to WAL needs it to itself, and SQLite answers "locked"
  // at once (no busy wait) while another connection opens it too: tried again
  // for up to 5 s, until one of them made it WAL for all.
  auto mode = open_scalar_text(c, "PRAGMA journal_mode = WAL", "journal_mode");
  for (int i = 0; i < 200 && !mode && mode.error().message.find("database is locked") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    mode = open_scalar_text(c, "PRAGMA journal_mode = WAL", "journal_mode");
  }
  if (!mode) return fail_with(std::move(mode.error()));
  if (text::ascii_lower(*mode) != "wal")
    return fail_with(path.string() + " cannot be put in WAL mode (got '" + *mode + "')");
  // A checkpoint syncs the WAL and then the database every 1,000 pages;
  // journal_size_limit cuts the file back after a larger transaction.
  if (auto r = c.exec("PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 1000; "
                      "PRAGMA journal_size_limit = 67108864;");
      !r)
    return fail(context_error("pragmas", db_text(r.error())));
  if (auto m = migrate(c, scope); !m) return fail_with(std::move(m.error()));
  return conn;
}

// Without the create flag a missing file is an error. No marker is written and no migration runs.
Result<ConnPtr> open_read_only(const fs::path& path) {
  return open_raw(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// Created directly under its final name and closed at once, since its presence alone is the
// message. It stays until an open succeeds and removes it. Returns the error text on failure.
std::optional<std::string> mark_suspect(const fs::path& path) {
  const fs::path dir = open_folder(path);
  const fs::path p = dir / (open_name(path) + "-open-suspect-" + opener_tag());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return context_error("create " + p.string(), open_errno(errno));
  std::string error;
  if (!open_sync_marker(fd, dir, error)) open_warn_unsynced(dir, error);
  ::close(fd);
  return std::nullopt;
}

bool is_suspect(const fs::path& path) {
  const std::string prefix = open_name(path) + "-open-suspect";
  DIR* d = ::opendir(open_folder(path).c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix)) found = true;
  ::closedir(d);
  return found;
}

// The marker is written before the scan and before SQLite touches the file, so a crash from then
// on leaves a trace. Next come the connection and, if markers were found, the check; damage moves
// the file aside and a new one is opened.
Result<ZavavAb> open(const fs::path& path, std::string_view scope) {
  if (auto bad = open_make_dir(path)) return fail_with(std::move(*bad));
  std::optional<OpenMarker> marker = open_write_marker(path);
  // Removes this opener's marker but leaves the stale ones on disk, so the reason for a check is
  // not lost.
  auto give_up = [&](std::string error, Scan& scan) -> Result<ZavavAb> {
    open_drop_stale(scan.stale, false);
    if (marker) open_release(*marker);
    return fail_with(std::move(error));
  };
  Scan scan = open_scan(path);
  // Taken before connecting, to recognise the same file later; empty when the database does not
  // exist yet.
  const auto created = open_creation_time(path);
  std::optional<fs::path> moved_to;
  auto conn = open_connection(path, scope);
  std::optional<std::string> failure;
  if (!conn) failure = conn.error().message;
  else if (scan.found) failure = open_check(**conn, path, scan.suspect);
  if (failure) {
    // Only corruption may move the file; a lock or a full disk must not cost the user the
    // database.
    if (!is_corruption(*failure)) return give_up(std::move(*failure), scan);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return give_up(std::move(*failure), scan);
    std::lock_guard lock(open_move_aside_lock());
    // Closes the damaged connection before its files are renamed.
    conn = Result<ConnPtr>(nullptr);
    const auto now = open_creation_time(path);
    // Another thread may have replaced the file while this one waited for the lock. If the inode
    // was 10 and is now 11, the new file is left alone and simply opened.
    if (!created || (now && *now == *created)) {
      auto target = open_move_aside(path, *failure);
      if (!target) return give_up(std::move(target.error().message), scan);
      moved_to = *target;
    }
    // One retry only: a second failure is returned to the caller.
    conn = open_connection(path, scope);
    if (!conn) return give_up(std::move(conn.error().message), scan);
  }
  // Stale markers go only now, once a usable connection exists.
  open_drop_stale(scan.stale, true);
  return ZavavAb(std::move(*conn), std::move(marker), std::move(moved_to));
}

}  // namespace rez::sqlite
