#pragma once
// The machine's one Postgres connection: the shared pool over DATABASE_URL,
// the `rez` schema and its bootstrap, the keyed-row helpers the project store
// reads and writes through, and the database's description. Every statement
// runs on one of four database worker threads ("db-0" to "db-3"); the caller
// blocks until the answer comes back, so call these from blocking threads.
// The Postgres client stays inside this module's .cpp files.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::db {

inline constexpr std::int64_t kSchemaVersion = 15;

class CachedClient;
struct PoolImpl;

// A reference-counted pool of eight connections to one database; closed on a
// database worker thread when the last holder lets go.
class DbPool {
 public:
  DbPool() = default;
  explicit DbPool(std::shared_ptr<PoolImpl> p) : p_(std::move(p)) {}
  explicit operator bool() const { return p_ != nullptr; }
  bool tls() const;
  const std::shared_ptr<PoolImpl>& handle() const { return p_; }
  bool operator==(const DbPool& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<PoolImpl> p_;
};

// The description of a connected database.
struct DatabaseProbe {
  bool reachable = true;
  bool installed = false;
  std::optional<std::int64_t> schema_version;
  std::int64_t expected_version = kSchemaVersion;
  std::string server_version;
  std::map<std::string, std::int64_t> counts;  // ascending keys
  // reachable, installed, schemaVersion (left out when absent),
  // expectedVersion, serverVersion, counts.
  static const json::Record<DatabaseProbe>& json_record();
  json::Value to_json() const;
};

// --- the pool and the shared connection ---------------------------------
// The failure of a call that reaches a pool handle whose pool is gone (only
// while it is torn down): the program's own mistake, never the caller's.
inline constexpr const char* kPoolGone = "a pool is only None while dropping";

Result<DbPool> open_pool(const std::string& url);
Result<DatabaseProbe> connect(const std::string& url);
Result<std::pair<std::string, DbPool>> swap_pool(DbPool pool, const std::string& url);
void restore_pool(std::pair<std::string, DbPool> pair);
void disconnect();
std::optional<DbPool> shared_pool();
// True when the process-wide Postgres pool is set.
bool pool_present();
// The shared connection's URL, else the configured DATABASE_URL (the
// environment, else the machine's secrets file; blank is none), else none.
std::optional<std::string> current_url();
// Counts every connect, swap, restore and disconnect, so readers can tell
// that data cached from the previous database must be read again.
std::uint64_t connection_generation();

bool age_available();
bool pgvector_available();
bool graphql_available();
void set_age_available(bool v);
void set_pgvector_available(bool v);
void set_graphql_available(bool v);

// The move to another database raises the flag on its own thread; every
// other thread's calls on the shared connection are refused meanwhile.
class MigrationGuard {
 public:
  MigrationGuard();
  ~MigrationGuard();
  MigrationGuard(const MigrationGuard&) = delete;
  MigrationGuard& operator=(const MigrationGuard&) = delete;
};
bool migration_running();

Result<DatabaseProbe> probe_pool(const DbPool& pool);
Result<DatabaseProbe> probe_database(CachedClient& conn);
// Counts the tables of the shared connection (refused while a move runs).
Result<DatabaseProbe> count_tables();
// The three extension probes, one after another; stores the pg_graphql flag
// and answers (pgvector present, AGE present).
std::pair<bool, bool> probe_extensions(const DbPool& pool);
// The same three probes without touching any flag: for a database that is
// not the shared connection.
struct Extensions {
  bool vector = false;
  bool age = false;
  bool graphql = false;
};
Extensions read_extensions(const DbPool& pool);

// --- URLs -----------------------------------------------------------------
// The URL without any password: the one form shown and logged.
std::string display_url(std::string_view url);
std::string percent_encode(std::string_view text);
std::optional<std::uint16_t> url_port(const std::string& url);
// What an address names, read by the client's own parser without
// connecting: its hosts (a list "a,b" split; none for the default socket)
// its sslmode (empty when not given), user, database and password (none when
// not given). The parser's sentence on failure.
struct UrlOptions {
  std::vector<std::string> hosts;
  std::string sslmode;
  std::optional<std::string> user;
  std::optional<std::string> dbname;
  std::optional<std::string> password;
  // The first port the address gives; none when it gives none.
  std::optional<std::uint16_t> port;
};
Result<UrlOptions> url_options(const std::string& url);
// A connection given in parts instead of an address (the bodies of the
// test and connect routes): host, database and user are required.
struct Parts {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> sslmode;
  static const json::Record<Parts>& json_record();
};
// The URL of the parts: host, database and user trimmed and not blank, the
// port 5432 when absent, sslmode "prefer" when absent (else exactly disable,
// prefer or require); user, password and database percent-encoded, the
// password untrimmed.
Result<std::string> parts_url(const Parts& parts);

// --- jobs -------------------------------------------------------------------
// Runs the body on a worker thread with a connection of the shared pool,
// refused while another thread moves the database. The body's own answer is
// handed back through its captures.
Status run_guarded(const std::function<void(CachedClient&)>& body);
// The same on a pool the caller gives (never refused during a move).
Status run_on_pool(const DbPool& pool, const std::function<void(CachedClient&)>& body);

template <class T>
Result<T> guarded(const std::function<Result<T>(CachedClient&)>& job) {
  std::optional<Result<T>> out;
  Status ran = run_guarded([&](CachedClient& c) { out.emplace(job(c)); });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}
template <class T>
Result<T> on_pool(const DbPool& pool, const std::function<Result<T>(CachedClient&)>& job) {
  std::optional<Result<T>> out;
  Status ran = run_on_pool(pool, [&](CachedClient& c) { out.emplace(job(c)); });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

// --- schema -----------------------------------------------------------------
// The schema script, the lexical step and the extension steps, in order.
const std::vector<std::string>& schema_statements();
const std::vector<std::string>& lexical_statements();
// Creates the schema, records version 15 and tries the four extensions,
// printing a line for each one that is not available. Answers the probe.
Result<DatabaseProbe> bootstrap(CachedClient& conn);
Status bootstrap_pool(const DbPool& pool);
// Bootstraps the shared connection (POST /api/db/bootstrap).
Result<DatabaseProbe> bootstrap_shared();
// A database with no `rez` schema at all whose role may create one is
// bootstrapped; answers whether it was.
Result<bool> bootstrap_if_empty(const DbPool& pool);

enum class ConnectOutcome { NoUrl, Connected, NotAnswering };
struct ConnectReport {
  ConnectOutcome outcome = ConnectOutcome::NoUrl;
  std::string display_url;
  std::string error;
  std::string server_version;
  std::optional<std::int64_t> schema_version;
};
// The start-up connection: connect to DATABASE_URL, bring an older schema to
// this build's version, bootstrap an empty database.
ConnectReport check_schema_on_connect();

// --- tables the schema does not have yet --------------------------------------
// The failure of one call on a table: its sentence, and the server's SQLSTATE
// when the server refused a statement (empty otherwise).
struct TableFailure {
  Error error;
  std::string sqlstate;
};
template <class T>
using TableResult = Result<T, TableFailure>;
struct PgError;
// A statement's failure as the prefix and the server's message, keeping its SQLSTATE.
TableFailure table_failure(const std::string& prefix, const PgError& e);
// The failure names the table and is the server's undefined-table condition
// (SQLSTATE 42P01) for it; nothing else counts as the table being absent.
bool is_absent_table_error(const std::string& table, const TableFailure& f);
// Remembers the table as absent for the life of the process; the first time
// a name is noted, one line on standard error says the schema needs setting up.
void note_absent_table(const std::string& table);
// The sentence of a write to a table the schema does not have yet.
std::string missing_schema_sentence(const std::string& table);

// Runs the body as `guarded` does; the worker's and the guard's own failures
// carry no SQLSTATE.
template <class T>
TableResult<T> guarded_table(const std::function<TableResult<T>(CachedClient&)>& job) {
  std::optional<TableResult<T>> out;
  Status ran = run_guarded([&](CachedClient& c) { out.emplace(job(c)); });
  if (!ran) return std::unexpected(TableFailure{ran.error(), {}});
  return std::move(*out);
}

// The reads of a table that may not exist yet: a failure that says the table
// is absent (is_absent_table_error) is noted and answered as nothing there;
// every other failure stays as it was.
template <class T>
Result<T> or_absent_table(const std::string& table, TableResult<T> r, T nothing) {
  if (r) return std::move(*r);
  if (!is_absent_table_error(table, r.error())) return std::unexpected(std::move(r.error().error));
  note_absent_table(table);
  return nothing;
}
template <class T>
Result<std::optional<T>> ok_or_absent_table(const std::string& table, TableResult<std::optional<T>> r) {
  return or_absent_table<std::optional<T>>(table, std::move(r), std::nullopt);
}
template <class T>
Result<std::vector<T>> vec_or_absent_table(const std::string& table, TableResult<std::vector<T>> r) {
  return or_absent_table<std::vector<T>>(table, std::move(r), {});
}
inline Result<bool> flag_or_absent_table(const std::string& table, TableResult<bool> r) {
  return or_absent_table<bool>(table, std::move(r), false);
}

// --- stored documents ---------------------------------------------------------
// A document kept whole as one JSON value (a row's `doc`, a project's JSON
// file) read as its type: a value that does not fit never gives a partial
// document but "stored document is not readable: " and the reader's words,
// which name the field.
inline std::string unreadable_doc(std::string_view why) {
  return "stored document is not readable: " + std::string(why);
}
template <class T>
Result<T> decode_doc(const json::Value& stored) {
  auto r = json::from_value<T>(stored);
  if (!r) return fail(unreadable_doc(r.error().detail()));
  return std::move(*r);
}

// --- keyed-row helpers (table and column names are the caller's fixed names)
Result<std::optional<json::Value>> pg_read_record(const std::string& project, const std::string& collection);
Status pg_write_record(const std::string& project, const std::string& collection, const json::Value& doc);
Result<bool> pg_delete_record(const std::string& project, const std::string& collection);
Result<std::optional<json::Value>> pg_read_singleton(const std::string& table);
Status pg_insert_row(const std::string& table, const json::Value& doc);
Result<std::optional<json::Value>> pg_rows_by_key(const std::string& table, const std::string& key_column,
                                                  const std::string& key);
Result<std::optional<json::Value>> pg_read_field_by_key(const std::string& table, const std::string& key_column,
                                                        const std::string& key, const std::string& field);
// The same read under the name the project model uses.
Result<std::optional<json::Value>> pg_value_by_key(const std::string& table, const std::string& key_column,
                                                   const std::string& key, const std::string& field);
Status pg_upsert_by_key(const std::string& table, const std::string& key_column, const std::string& key,
                        const json::Value& doc);
Result<bool> pg_delete_by_key(const std::string& table, const std::string& key_column, const std::string& key);
Result<bool> pg_exists_by_key(const std::string& table, const std::string& key_column, const std::string& key);
Result<std::vector<json::Value>> pg_read_all(const std::string& table, const std::string& order_column);
Result<std::vector<json::Value>> pg_docs_ordered(const std::string& table, const std::string& order_column);
// One field of every document, in order; documents without it are left out.
Result<std::vector<json::Value>> pg_values_ordered(const std::string& table, const std::string& order_column,
                                                   const std::string& field);
Result<std::optional<std::string>> pg_read_artifact(const std::string& project, const std::string& path);
Status pg_write_artifact(const std::string& project, const std::string& path, const std::string& body);
Result<std::vector<std::string>> pg_list_artifact_paths(const std::string& project);
Result<std::vector<std::string>> pg_list_asset_paths(const std::string& project);
Result<std::optional<std::string>> pg_read_asset(const std::string& project, const std::string& path);
// Stores the bytes unless the path already has some.
Status pg_write_asset(const std::string& project, const std::string& path, const std::string& bytes);
Result<std::vector<json::Value>> pg_read_changelog(const std::string& project);
// At most `limit` entries, newest first.
Result<std::vector<json::Value>> pg_read_changelog_tail(const std::string& project, std::int64_t limit);
Status pg_put_changelog_entry(const std::string& project, std::int64_t seq, const json::Value& entry);
Status pg_append_changelog(const std::string& project, const json::Value& entry);
Result<std::int64_t> pg_next_changelog_seq(const std::string& project);
Status pg_purge_project(const std::string& project);

// Six of the writes above on a connection a job of the shared pool already
// holds (inside run_guarded), so several statements take one trip to the
// workers; each is still its own statement and transaction.
Status insert_row_on(CachedClient& c, const std::string& table, const json::Value& doc);
Status upsert_by_key_on(CachedClient& c, const std::string& table, const std::string& key_column,
                        const std::string& key, const json::Value& doc);
Status write_artifact_on(CachedClient& c, const std::string& project, const std::string& path, const std::string& body);
Status write_asset_on(CachedClient& c, const std::string& project, const std::string& path, const std::string& bytes);
Status put_changelog_entry_on(CachedClient& c, const std::string& project, std::int64_t seq, const json::Value& entry);
Status write_record_on(CachedClient& c, const std::string& project, const std::string& collection,
                       const json::Value& doc);

// Names the project model uses for the same helpers.
inline Status pg_changelog_append(const std::string& p, const json::Value& e) { return pg_append_changelog(p, e); }
inline Result<std::int64_t> pg_changelog_count(const std::string& p) { return pg_next_changelog_seq(p); }
inline Result<std::vector<json::Value>> pg_changelog_read(const std::string& p) { return pg_read_changelog(p); }
// The last n entries, oldest first.
Result<std::vector<json::Value>> pg_changelog_tail(const std::string& project, std::int64_t n);
inline Result<std::vector<std::string>> pg_artifact_paths(const std::string& p) { return pg_list_artifact_paths(p); }
inline Result<std::vector<std::string>> pg_asset_paths(const std::string& p) { return pg_list_asset_paths(p); }
inline Result<std::optional<std::string>> pg_artifact_bytes(const std::string& p, const std::string& path) {
  return pg_read_artifact(p, path);
}
inline Result<std::optional<std::string>> pg_asset_bytes(const std::string& p, const std::string& path) {
  return pg_read_asset(p, path);
}
inline Status pg_artifact_write(const std::string& p, const std::string& path, const std::string& body) {
  return pg_write_artifact(p, path, body);
}
inline Status pg_asset_put(const std::string& p, const std::string& path, const std::string& bytes) {
  return pg_write_asset(p, path, bytes);
}
inline Status pg_delete_project(const std::string& p) { return pg_purge_project(p); }

// Memory-engine sync cache.
Status forget_dodezidov_doc(const std::string& project, const std::string& document);
Status record_dodezidov_sync(const std::string& project, const std::string& document, const std::string& hash,
                             const std::string& status, const std::optional<std::string>& error);
Result<std::optional<std::string>> dodezidov_hash(const std::string& project, const std::string& document);
Result<std::optional<std::string>> graphql_version();
Result<std::optional<json::Value>> get_kg_meta(const std::string& project);
Result<std::optional<json::Value>> get_kg_node(const std::string& project, const std::string& id);
Result<std::optional<std::string>> read_vault_secret(const DbPool& pool, const std::string& name);

// --- status ---------------------------------------------------------------------
struct DatabaseStatus {
  std::string backend;  // "postgres" or "files"
  std::optional<std::string> url;
  bool from_env = false;
  std::optional<DatabaseProbe> probe;
  std::optional<std::string> error;
  bool can_provision = false;
  std::optional<std::string> provision_hint;
  bool pgvector = false;
  std::optional<std::string> image;
  json::Value targets = json::Object{};
  // backend, url, fromEnv, probe, error, canProvision, provisionHint,
  // pgvector, image, targets; url, probe, error, provisionHint and image
  // left out when absent.
  static const json::Record<DatabaseStatus>& json_record();
  json::Value to_json() const;
};
// The container fields come from the provisioning module once it lands; the
// caller may fill them in.
DatabaseStatus database_status();

}  // namespace rez::db
