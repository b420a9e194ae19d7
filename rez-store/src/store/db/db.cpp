/*
 * Wraps SQLite handles so that ownership, errors and locking follow C++ scope. An open_writer()
 * call creates and configures the file, open_pool() adds read-only connections, and StoreDb then
 * lends one connection at a time to a callback while holding that slot's mutex. Inside the
 * callback, Conn hands out Stmt objects and Tx brackets transactions; both keep a plain pointer to
 * the Conn, so they must be gone before it is destroyed. SQLite failures come back as StoreDbError
 * values, while an exception is caught at the slot boundary.
 */
#include "store/db/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "base/fault/fault.hpp"
#include "base/paths/paths.hpp"

namespace rez::store::store_db {

namespace fs = std::filesystem;

StoreDbError StoreDbError::sqlite(int code, int extended, std::string text) {
  return StoreDbError{Kind::Sqlite, code, extended, std::move(text)};
}
StoreDbError StoreDbError::io(std::string text) { return StoreDbError{Kind::Io, 0, 0, std::move(text)}; }
StoreDbError StoreDbError::message(std::string text) { return StoreDbError{Kind::Message, 0, 0, std::move(text)}; }

std::string error_display(const StoreDbError& e) {
  switch (e.kind) {
    case StoreDbError::Kind::Sqlite:
      return "sqlite: " + e.text;
    case StoreDbError::Kind::Io:
    case StoreDbError::Kind::Message:
      return e.text;
  }
  return e.text;
}

namespace {
// For failures with no connection to ask. The low byte of an extended code is its primary code:
// 2067 & 0xff is 19, SQLITE_CONSTRAINT.
StoreDbError plain_sqlite_error(int rc) {
  return StoreDbError::sqlite(rc & 0xff, rc, sqlite3_errstr(rc));
}
}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), cached_(o.cached_), bind_rc_(o.bind_rc_) {
  // An empty s_ marks the source as owning nothing, so its destructor does not release the handle
  // a second time.
  o.s_ = nullptr;
}
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held until now must go back before its pointer is overwritten, or it would
    // leak or stay lent in the cache.
    release();
    conn_ = o.conn_;
    s_ = o.s_;
    cached_ = o.cached_;
    bind_rc_ = o.bind_rc_;
    o.s_ = nullptr;
  }
  return *this;
}
Stmt::~Stmt() { release(); }

// A cached statement returns to its connection for reuse; one from prepare() is finalized here.
// Clearing s_ makes a second call do nothing.
void Stmt::release() {
  if (!s_) return;
  if (cached_ && conn_) {
    conn_->give_back(s_);
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
}

Stmt& Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(s_, i);
  // The first failure is kept, so a chain of binds reports its original cause and not a later one.
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
  // A default string_view has a null data pointer, which SQLite would bind as NULL; passing ""
  // keeps it an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so v may die before
  // step().
  int rc = sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) { return v ? bind(i, std::string_view(*v)) : bind_null(i); }
Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

DbResult<bool> Stmt::step() {
  // A statement with a failed bind never runs, because the parameter would keep its earlier value
  // or NULL and give a wrong result.
  if (bind_rc_ != 0) return db_fail(conn_->error(bind_rc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, while it is still the connection's latest; the reset then
  // ends the failed execution.
  auto e = conn_->error(rc);
  sqlite3_reset(s_);
  return db_fail(std::move(e));
}

DbStatus Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return db_fail(r.error());
    if (!*r) return {};
  }
}

// Prepares the same statement for another run. Without clearing bind_rc_, an old bind failure
// would block that run too.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = 0;
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }
// The text is fetched before its length because the fetch may convert the value, and the byte
// count must describe the converted form. NULL gives an empty string; opt_text() tells the two
// apart.
std::string Stmt::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}
Stmt& Stmt::bind_real(int i, double v) {
  int rc = sqlite3_bind_double(s_, i, v);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind_real(int i, const std::optional<double>& v) { return v ? bind_real(i, *v) : bind_null(i); }
Stmt& Stmt::bind_blob(int i, std::string_view bytes) {
  // As with text, a null pointer would store NULL instead of a zero-length blob.
  int rc = sqlite3_bind_blob64(s_, i, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}
double Stmt::real(int col) const { return sqlite3_column_double(s_, col); }
std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}
std::string Stmt::blob(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}
// Names are compared with case, and the first match wins when two result columns share a name.
int Stmt::column(std::string_view name) const {
  const int n = sqlite3_column_count(s_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(s_, i);
    if (c && name == c) return i;
  }
  return -1;
}

// ---- Conn ----

Conn::~Conn() {
  // Idle cached statements have no other owner, so they are finalized before the handle is closed.
  for (Cached& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

StoreDbError Conn::error(int rc) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // sqlite3_errmsg describes the connection's last failure; fall back to the
  // code's description when it says nothing more useful.
  std::string text = (msg && *msg && std::string_view(msg) != "not an error") ? msg : sqlite3_errstr(rc);
  return StoreDbError::sqlite(rc & 0xff, db_ ? sqlite3_extended_errcode(db_) : rc, std::move(text));
}

DbStatus Conn::exec(std::string_view sql) {
  // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
  // promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    // The message was allocated by SQLite, so it is copied first and then freed with SQLite's own
    // function.
    sqlite3_free(err);
    return db_fail(StoreDbError::sqlite(rc & 0xff, sqlite3_extended_errcode(db_), std::move(msg)));
  }
  return {};
}

DbResult<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return db_fail(error(rc));
  return Stmt(this, s, false);
}

DbResult<Stmt> Conn::cached(std::string_view sql) {
  // A statement lent out stays in its slot, so its text is not copied again
  // on the way back; the slot moves to the end as the most recently used.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (!it->lent && it->sql == sql) {
      it->lent = true;
      // The pointer is read before the rotation, after which the iterator refers to a different
      // slot. Taking A from A B C leaves B C A.
      sqlite3_stmt* s = it->stmt;
      std::rotate(it, it + 1, cache_.end());
      return Stmt(this, s, true);
    }
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return db_fail(error(rc));
  // The new slot starts as lent, so the eviction below cannot finalize the statement about to be
  // returned.
  cache_.push_back(Cached{std::string(sql), s, true});
  // Drops the least recently used idle statements until 16 remain. Lent ones are skipped, so the
  // cache can exceed 16 while many are out; it shrinks again on a later miss.
  for (auto it = cache_.begin(); cache_.size() > kCacheSize && it != cache_.end();) {
    if (it->lent) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->stmt);
    it = cache_.erase(it);
  }
  return Stmt(this, s, true);
}

void Conn::give_back(sqlite3_stmt* s) {
  // Resetting ends a half-read query, which would otherwise hold its read snapshot open. Clearing
  // the bindings gives the next borrower NULL parameters instead of the last user's values.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  for (Cached& e : cache_)
    if (e.stmt == s) {
      e.lent = false;
      return;
    }
  sqlite3_finalize(s);
}

std::int64_t Conn::changes() const { return sqlite3_changes64(db_); }
std::int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite leaves autocommit mode on BEGIN and returns to it on COMMIT or ROLLBACK, including a
// rollback it makes itself after some errors.
bool Conn::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Tx ----

DbResult<Tx> Tx::begin(Conn& c) {
  // IMMEDIATE takes the write lock now, so contention with another writer shows up here and not
  // halfway through the work.
  if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return db_fail(st.error());
  return Tx(c);
}

DbResult<Tx> Tx::begin_read(Conn& c) {
  if (auto st = c.exec("BEGIN"); !st) return db_fail(st.error());
  return Tx(c);
}

DbStatus Tx::commit() {
  // Set before the attempt, so the destructor stays out whatever the outcome; a failed commit is
  // rolled back right here.
  done_ = true;
  auto st = c_->exec("COMMIT");
  // The commit's own failure is what the caller sees; a failed rollback
  // leaves SQLite to roll back when the connection closes.
  if (!st && c_->in_transaction()) (void)c_->exec("ROLLBACK");
  return st;
}

Tx::~Tx() {
  if (!done_ && c_->in_transaction()) (void)c_->exec("ROLLBACK");  // nothing to tell in a destructor
}

// ---- StoreDb ----

StoreDb::StoreDb(fs::path path, ConnPtr writer, std::vector<ConnPtr> readers) : path_(std::move(path)) {
  writer_.conn = std::move(writer);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto s = std::make_unique<Slot>();
    s->conn = std::move(readers[i]);
    s->conn->set_slot(i);
    readers_.push_back(std::move(s));
  }
}

// The caller must hold the slot's mutex. An error that work merely returns does not pass through
// here: read() and write() carry it in their captured result, so it leaves the slot usable.
DbStatus StoreDb::run_on(Slot& s, const std::function<void(Conn&)>& work) {
  try {
    work(*s.conn);
    return {};
  } catch (...) {
    s.broken = true;
    return db_fail(StoreDbError::message("a database operation ended abnormally: " + fault::caught("store db")));
  }
}

DbStatus StoreDb::run_read(const std::function<void(Conn&)>& work) {
  const std::size_t k = readers_.size();
  // Relaxed order is enough because the counter only spreads the load; the slot mutex orders
  // access to the connection. With two readers, tickets 0, 1, 2, 3 start at slots 0, 1, 0, 1.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % k;
  for (std::size_t i = 0; i < k; ++i) {
    Slot& s = *readers_[(start + i) % k];
    std::unique_lock lk(s.m, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    // The flag is read only after the lock is held, as run_on() sets it under the same lock.
    if (s.broken) continue;
    return run_on(s, work);
  }
  Slot& s = *readers_[start];
  std::unique_lock lk(s.m);
  return run_on(s, work);
}

DbStatus StoreDb::run_write(const std::function<void(Conn&)>& work) {
  // Writers queue on this mutex instead of competing for SQLite's lock. It is not recursive, so
  // work must not call run_write() on the same StoreDb.
  std::unique_lock lk(writer_.m);
  return run_on(writer_, work);
}

// ---- opening ----

fs::path index_path(const fs::path& root, std::string_view project_id) {
  return root / ".rez" / "index" / std::string(project_id) / "index.sqlite";
}
fs::path machine_path(const fs::path& root) { return root / ".rez" / "rez.sqlite"; }

void prepare_library() {
  // A function-local static runs its initializer once even when several threads arrive together.
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

namespace {
DbResult<ConnPtr> open_with(const fs::path& path, int flags) {
  // SQLite accepts global configuration only before it initializes, and opening a connection
  // initializes it.
  prepare_library();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed. The
    // temporary Conn reads the message from it and then closes it.
    StoreDbError e = db ? Conn(db).error(rc) : plain_sqlite_error(rc);
    // Conn's destructor closed db.
    return db_fail(std::move(e));
  }
  auto c = std::make_unique<Conn>(db);
  // Lets SQLite retry for up to 5000 milliseconds when another connection holds a lock, before it
  // reports busy.
  rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return db_fail(c->error(rc));
  return c;
}
}  // namespace

DbResult<ConnPtr> open_writer(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec = paths::create_service_dirs(path.parent_path());
    if (ec) return db_fail(StoreDbError::io(ec.message()));
  }
  auto c = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!c) return c;
  // WAL mode is recorded in the file, so readers find it there; the other settings belong to this
  // connection alone.
  auto st = (*c)->exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;");
  if (!st) return db_fail(st.error());
  return c;
}

// Without the create flag a missing file is an error, so the writer has to be opened first.
DbResult<ConnPtr> open_reader(const fs::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

DbResult<DbPtr> open_pool(const fs::path& path, ConnPtr writer, std::size_t n) {
  std::vector<ConnPtr> readers;
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    auto r = open_reader(path);
    if (!r) return db_fail(r.error());  // writer and opened readers close as they go out of scope
    readers.push_back(std::move(*r));
  }
  return std::make_shared<StoreDb>(path, std::move(writer), std::move(readers));
}

DbResult<std::int64_t> user_version(Conn& c) {
  auto s = c.prepare("PRAGMA user_version");
  if (!s) return db_fail(s.error());
  auto r = s->step();
  if (!r) return db_fail(r.error());
  if (!*r) return 0;
  return s->int64(0);
}

DbStatus set_user_version(Conn& c, std::int64_t v) { return c.exec("PRAGMA user_version = " + std::to_string(v)); }

// Actually creates a table, in the temp schema so that the database file is not changed.
bool has_fts5(Conn& c) {
  auto st = c.exec("CREATE VIRTUAL TABLE temp.rez_fts5_probe USING fts5(x); DROP TABLE temp.rez_fts5_probe;");
  if (!st) {
    (void)c.exec("DROP TABLE IF EXISTS temp.rez_fts5_probe");  // a temp table, gone with the connection
    return false;
  }
  return true;
}

void remove_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path p = path;
    // += extends the file name itself, giving "index.sqlite-wal"; / would have made a child path.
    p += suffix;
    fs::remove(p, ec);
  }
}

}  // namespace rez::store::store_db
