#pragma once
// The store's only road to SQLite: where its databases live, how connections
// are opened and configured, a pool of one write connection and a few read
// connections per database, transactions, and the error every database
// operation of the store returns. The SQLite header stays out of here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace rez::store::store_db {

struct StoreDbError {
  enum class Kind { Sqlite, Io, Message };
  Kind kind = Kind::Message;
  int code = 0;      // SQLite primary result code (Sqlite only)
  int extended = 0;  // SQLite extended result code (Sqlite only)
  std::string text;  // the library's description, the I/O error's text, or the sentence

  static StoreDbError sqlite(int code, int extended, std::string text);
  static StoreDbError io(std::string text);
  static StoreDbError message(std::string text);
};

// "sqlite: <description>", the I/O text alone, or the sentence.
std::string error_display(const StoreDbError& e);

template <class T>
using DbResult = Result<T, StoreDbError>;
using DbStatus = DbResult<void>;

inline std::unexpected<StoreDbError> db_fail(StoreDbError e) { return std::unexpected<StoreDbError>(std::move(e)); }

class Conn;

// A prepared statement. Parameters are 1-based, columns 0-based. A bind
// failure is kept and reported by the next step().
class Stmt {
 public:
  Stmt() = default;
  Stmt(Conn* conn, sqlite3_stmt* s, bool cached) : conn_(conn), s_(s), cached_(cached) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind_null(int i);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, const std::optional<std::int64_t>& v);
  Stmt& bind_real(int i, double v);
  Stmt& bind_real(int i, const std::optional<double>& v);
  Stmt& bind_blob(int i, std::string_view bytes);

  // true while a row is ready, false when done.
  DbResult<bool> step();
  // Steps to the end, ignoring rows.
  DbStatus run();
  void reset();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  double real(int col) const;
  std::optional<double> opt_real(int col) const;
  // The bytes of a BLOB (or text) column.
  std::string blob(int col) const;
  // The column of that name in the current statement's result, or -1.
  int column(std::string_view name) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  friend class Conn;
  void release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool cached_ = false;
  int bind_rc_ = 0;
};

// One open connection, used by one thread at a time.
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() const { return db_; }
  // Runs a batch of statements from one text.
  DbStatus exec(std::string_view sql);
  // Prepared now and finalized when the statement is dropped.
  DbResult<Stmt> prepare(std::string_view sql);
  // Taken from the connection's cache of 16 statements, keyed by the text.
  DbResult<Stmt> cached(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // The error SQLite reports for this connection with the given code.
  StoreDbError error(int rc) const;
  // Which read slot the connection sits in (0 for the writer).
  std::size_t slot() const { return slot_; }
  void set_slot(std::size_t s) { slot_ = s; }

 private:
  friend class Stmt;
  void give_back(sqlite3_stmt* s);
  sqlite3* db_;
  std::size_t slot_ = 0;
  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    bool lent;  // handed out and not yet given back
  };
  static constexpr std::size_t kCacheSize = 16;
  std::vector<Cached> cache_;  // most recently used last
};
using ConnPtr = std::unique_ptr<Conn>;

// "BEGIN IMMEDIATE" ... "COMMIT"; rolled back when dropped uncommitted.
class Tx {
 public:
  static DbResult<Tx> begin(Conn& c);
  // "BEGIN" ... "COMMIT" for reads: every statement until the end reads the
  // one snapshot the first of them took.
  static DbResult<Tx> begin_read(Conn& c);
  Tx(Tx&& o) noexcept : c_(o.c_), done_(o.done_) { o.done_ = true; }
  Tx(const Tx&) = delete;
  ~Tx();
  DbStatus commit();

 private:
  explicit Tx(Conn& c) : c_(&c) {}
  Conn* c_;
  bool done_ = false;
};

// An open database: one write connection and n read connections used in turn.
class StoreDb {
 public:
  StoreDb(std::filesystem::path path, ConnPtr writer, std::vector<ConnPtr> readers);
  const std::filesystem::path& path() const { return path_; }
  std::size_t reader_count() const { return readers_.size(); }

  // Runs work on a read connection (round-robin, never waiting for a busy
  // slot while another is free). An exception out of work marks the slot
  // broken and is returned as a Message error.
  DbStatus run_read(const std::function<void(Conn&)>& work);
  // Runs work on the write connection.
  DbStatus run_write(const std::function<void(Conn&)>& work);

 private:
  struct Slot {
    std::mutex m;
    bool broken = false;
    ConnPtr conn;
  };
  static DbStatus run_on(Slot& s, const std::function<void(Conn&)>& work);
  std::filesystem::path path_;
  std::vector<std::unique_ptr<Slot>> readers_;
  Slot writer_;
  std::atomic<std::size_t> next_{0};
};
using DbPtr = std::shared_ptr<StoreDb>;

std::filesystem::path index_path(const std::filesystem::path& root, std::string_view project_id);
std::filesystem::path machine_path(const std::filesystem::path& root);

// Sets the process-wide SQLite options before its first connection: no
// memory statistics, whose one global mutex every allocation of every
// connection takes, so connections to different files never wait on each
// other. Every open here calls it; other code that opens connections of its
// own calls it first. Once per process; a no-op once SQLite has started.
void prepare_library();

DbResult<ConnPtr> open_writer(const std::filesystem::path& path);
DbResult<ConnPtr> open_reader(const std::filesystem::path& path);
DbResult<DbPtr> open_pool(const std::filesystem::path& path, ConnPtr writer, std::size_t n);

template <class F>
auto read(StoreDb& db, F&& work) -> std::invoke_result_t<F&, Conn&> {
  std::optional<std::invoke_result_t<F&, Conn&>> out;
  auto st = db.run_read([&](Conn& c) { out.emplace(work(c)); });
  if (!st) return db_fail(st.error());
  return std::move(*out);
}

template <class F>
auto write(StoreDb& db, F&& work) -> std::invoke_result_t<F&, Conn&> {
  std::optional<std::invoke_result_t<F&, Conn&>> out;
  auto st = db.run_write([&](Conn& c) { out.emplace(work(c)); });
  if (!st) return db_fail(st.error());
  return std::move(*out);
}

// Runs one statement, from the connection's statement cache when cached:
// binds with bind(stmt), then calls row(stmt) for each result row.
template <class B, class R>
DbStatus query(Conn& c, std::string_view sql, bool cached, B&& bind, R&& row) {
  auto s = cached ? c.cached(sql) : c.prepare(sql);
  if (!s) return db_fail(s.error());
  bind(*s);
  for (;;) {
    auto r = s->step();
    if (!r) return db_fail(r.error());
    if (!*r) return {};
    row(*s);
  }
}

// query() with a cached statement.
template <class B, class R>
DbStatus each_row(Conn& c, std::string_view sql, B&& bind, R&& row) {
  return query(c, sql, true, std::forward<B>(bind), std::forward<R>(row));
}

DbResult<std::int64_t> user_version(Conn& c);
DbStatus set_user_version(Conn& c, std::int64_t v);
bool has_fts5(Conn& c);
// Deletes the file and its "-wal", "-shm" and "-journal" companions; never fails.
void remove_files(const std::filesystem::path& path);

}  // namespace rez::store::store_db
