#pragma once
// One Postgres connection with its cache of prepared statements, and the
// rows its queries answer. Used by the database jobs on the worker threads;
// the Postgres client's own types stay in the .cpp files.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

struct pg_conn;
struct pg_result;

namespace rez::db {

// A failure of the client or the server: for a server error its SQLSTATE,
// message and detail.
struct PgError {
  std::string sqlstate;
  std::string message;
  std::string detail;
  bool server = false;
};
// The text for the person: the message, then " (" detail ")" when sent.
std::string error_text(const PgError& e);

// The type test of a parameter of a wrapper type (an extension's type sent
// in its binary form): the parameter's Postgres type, by name, is tested
// before anything is sent; a type it refuses is the wrong-type error, which
// names that type and the wrapper.
struct ParamType {
  std::string_view wrapper;                    // "kg::age::AgIn"
  bool (*accepts)(std::string_view type_name);  // the type's name without its schema
};

// The wrong-type error of parameter `index` (from 0).
PgError wrong_type(std::size_t index, std::string_view type_name, std::string_view wrapper);

// A statement parameter, sent as text, or as bytes for a bytea column; an
// absent value is SQL null. A typed one is sent only when its test accepts
// the statement's type for it.
struct Param {
  std::optional<std::string> value;
  bool binary = false;
  const ParamType* typed = nullptr;
  static Param text(std::string v) { return Param{std::move(v), false}; }
  static Param bytes(std::string v) { return Param{std::move(v), true}; }
  static Param json(const json::Value& v);
  static Param int64(std::int64_t v) { return Param{std::to_string(v), false}; }
  static Param null() { return Param{}; }
  // A text[] literal of the given texts.
  static Param text_array(const std::vector<std::string>& items);
};
using Params = std::vector<Param>;

// The rows of one query. Columns are read by index and type; a column of
// another type, or SQL null where a value is read, is the failure
// "error retrieving column <i>: <reason>".
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> r) : r_(std::move(r)) {}
  int size() const;
  int columns() const;
  Result<std::string> text(int row, int col) const;
  Result<std::optional<std::string>> opt_text(int row, int col) const;
  // The value's text whatever its type (for extension types such as agtype).
  Result<std::optional<std::string>> opt_text_any(int row, int col) const;
  Result<json::Value> json(int row, int col) const;
  Result<std::optional<json::Value>> opt_json(int row, int col) const;
  Result<std::int64_t> int64(int row, int col) const;
  Result<bool> boolean(int row, int col) const;
  Result<double> float64(int row, int col) const;
  Result<float> float32(int row, int col) const;
  Result<std::vector<float>> float32_list(int row, int col) const;
  Result<std::string> bytes(int row, int col) const;
  std::uint64_t affected() const;

 private:
  Result<const char*> raw(int row, int col, std::initializer_list<unsigned> oids, const char* type) const;
  std::shared_ptr<pg_result> r_;
};

// One row of a query that answers exactly one or at most one.
struct Row {
  Rows rows;
  int index = 0;
  Result<std::string> text(int c) const { return rows.text(index, c); }
  Result<std::optional<std::string>> opt_text(int c) const { return rows.opt_text(index, c); }
  Result<json::Value> json(int c) const { return rows.json(index, c); }
  Result<std::optional<json::Value>> opt_json(int c) const { return rows.opt_json(index, c); }
  Result<std::int64_t> int64(int c) const { return rows.int64(index, c); }
  Result<bool> boolean(int c) const { return rows.boolean(index, c); }
  Result<std::string> bytes(int c) const { return rows.bytes(index, c); }
};

// A prepared statement; usable by its holder after it left the cache.
struct Statement {
  std::string name;
  std::shared_ptr<std::vector<std::string>> to_close;  // the client's list of names to deallocate
  // The parameters' type ids, read from the server when a typed parameter
  // first needs them.
  mutable std::optional<std::vector<unsigned>> param_types;
  ~Statement();
};

class CachedClient {
 public:
  static constexpr std::size_t kCacheLimit = 256;
  // Takes the connected client over (closed with the wrapper).
  explicit CachedClient(pg_conn* conn);
  ~CachedClient();
  CachedClient(const CachedClient&) = delete;
  CachedClient& operator=(const CachedClient&) = delete;

  pg_conn* raw() const { return conn_; }
  std::chrono::steady_clock::time_point made() const { return made_; }
  std::chrono::steady_clock::time_point last_used;
  std::size_t cache_size() const { return cache_.size(); }
  bool cached(const std::string& sql) const { return cache_.contains(sql); }
  // Whether the connection is still usable (looks at the socket, no round trip).
  bool healthy();

  Result<std::shared_ptr<Statement>, PgError> prepare_cached(const std::string& sql);
  Result<Rows, PgError> query(const std::string& sql, const Params& params);
  Result<std::uint64_t, PgError> execute(const std::string& sql, const Params& params);
  Result<Row, PgError> query_one(const std::string& sql, const Params& params);
  Result<std::optional<Row>, PgError> query_opt(const std::string& sql, const Params& params);

  // Statements run without the cache (prepared for this call only).
  Result<Rows, PgError> query_once(const std::string& sql, const Params& params = {});
  Result<std::optional<Row>, PgError> query_opt_once(const std::string& sql, const Params& params = {});
  Result<Row, PgError> query_one_once(const std::string& sql, const Params& params = {});
  // Several statements as one simple-protocol text (no parameters).
  Result<void, PgError> batch(const std::string& sql);

  // Quoting by the client, for the few texts that cannot be parameters.
  std::string escape_identifier(std::string_view name);
  std::string escape_literal(std::string_view text);

 private:
  Result<Rows, PgError> run_cached(const std::string& sql, const Params& params);
  Result<Rows, PgError> run_prepared(const Statement& st, const Params& params);
  // The typed parameters tested against the statement's parameter types.
  Result<void, PgError> check_types(const std::vector<unsigned>& types, const Params& params);
  Result<std::string, PgError> type_name(unsigned oid);
  std::map<unsigned, std::string> type_names_;
  void close_pending();
  pg_conn* conn_;
  std::chrono::steady_clock::time_point made_;
  std::map<std::string, std::shared_ptr<Statement>, std::less<>> cache_;
  std::shared_ptr<std::vector<std::string>> to_close_;
  std::uint64_t next_name_ = 0;
};

// A client error in the form of the server's: for the calls that word a
// failure as `error_text`.
inline Error as_error(const PgError& e) { return Error{error_text(e)}; }

}  // namespace rez::db
