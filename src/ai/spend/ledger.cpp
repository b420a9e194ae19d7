/*
 * Keeps model spend in a SQLite file: usage rows, raises, and running totals per day,
 * orchestration and node. ensure_schema hands out a Ledger over a pooled or new connection and
 * makes the schema when needed; record_usage and the queries run on it, and the Ledger's
 * destructor gives the connection back. Triggers update the totals along with the usage rows, so
 * spent_usd looks up one row. The pool and the kept statements are shared by the process, each
 * behind its own mutex; where both are held, the pool's is taken first.
 */
#include "ai/spend/ledger.hpp"

#include "ai/spend/prices.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"
#include "base/paths/paths.hpp"

namespace rez::spend {

namespace {

// db can be null after sqlite3_open_v2 when SQLite had no memory for the connection.
std::string ledger_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// m guards the other members. A path is in `paths` once its schema is complete. `made` tells a
// connection to a deleted file from one to the new file at the same path.
struct Prepared {
  std::mutex m;
  std::set<std::string> paths;
  // Connections given back, per file, for the next operations to take.
  std::map<std::string, std::vector<sqlite3*>> idle;
  // How many times each file's schema was made in this process.
  std::map<std::string, std::uint64_t> made;
};

constexpr std::size_t kLedgerIdleMax = 8;

// The sums read before every model call, and the row every call books,
// stay prepared on the connection that ran them, until it closes. A connection is used by one operation at
// a time, so its statements are too; each is reset after its step, so no
// read stays open on a kept connection.
struct KeptStatements {
  std::mutex m;
  // The key includes the SQL text, so callers should keep values in parameters: text with values
  // written into it would add one more statement for each value until the connection closes.
  std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> by;
};

KeptStatements& kept_statements() {
  static auto* k = new KeptStatements();  // used by threads that may outlive statics
  return *k;
}

// The statement `sql` kept prepared on connection db (prepared now the
// first time); none when it does not prepare.
sqlite3_stmt* kept_statement(sqlite3* db, const std::string& sql) {
  auto& kept = kept_statements();
  {
    std::lock_guard lk(kept.m);
    if (auto it = kept.by.find({db, sql}); it != kept.by.end()) return it->second;
  }
  // Preparing happens outside the lock. No other thread can add the same key meanwhile, because
  // the connection has one user at a time.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
  std::lock_guard lk(kept.m);
  kept.by[{db, sql}] = st;
  return st;
}

// The map entries go first: a later connection may get the same address, and a leftover entry
// would then hand it a finalized statement.
void ledger_close(sqlite3* db) {
  {
    auto& k = kept_statements();
    std::lock_guard lk(k.m);
    std::erase_if(k.by, [db](const auto& kv) { return kv.first.first == db; });
  }
  // Finalizing takes a statement off the connection's list, so the loop asks for the first one
  // again each time.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

Prepared& prepared() {
  static Prepared* p = new Prepared();
  return *p;
}

bool ledger_has_column(sqlite3* db, const char* name) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('usage') WHERE name = ?1", -1, &st, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  const bool has = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return has;
}

// Safe to repeat on a file that has these tables. CREATE TABLE IF NOT EXISTS does not alter an
// existing table, so ensure_schema adds further columns, such as purpose, with ALTER TABLE.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS usage (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, at TEXT NOT NULL, "
    "day TEXT NOT NULL, source TEXT NOT NULL, provider TEXT, agent_cli TEXT, model TEXT, session TEXT, project TEXT, "
    "orchestration TEXT, node TEXT, gateway TEXT, input INTEGER NOT NULL DEFAULT 0, output INTEGER NOT NULL DEFAULT 0, "
    "cache_read INTEGER NOT NULL DEFAULT 0, cache_write INTEGER NOT NULL DEFAULT 0, cost_usd REAL NOT NULL, "
    "priced_by TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS usage_day ON usage(day);"
    "CREATE INDEX IF NOT EXISTS usage_orch ON usage(orchestration, node);"
    "CREATE TABLE IF NOT EXISTS raises (id INTEGER PRIMARY KEY, at TEXT NOT NULL, day TEXT, scope TEXT NOT NULL, "
    "target TEXT NOT NULL DEFAULT '', usd REAL NOT NULL, by TEXT NOT NULL);";

// Must run after those columns exist, since the update and the indexes name them. Only rows with a
// null purpose are filled, so a repeat leaves set values alone.
const char* const kLater =
    "UPDATE usage SET purpose = CASE WHEN agent_cli = 'graphify' THEN 'graphify' WHEN agent_cli = 'application-scan' "
    "THEN 'scan' ELSE 'work' END WHERE purpose IS NULL;"
    "CREATE INDEX IF NOT EXISTS usage_purpose ON usage(purpose, mechanism);"
    "CREATE INDEX IF NOT EXISTS usage_session ON usage(session);"
    "CREATE INDEX IF NOT EXISTS usage_stream ON usage(COALESCE(subagent, session));"
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    // The daily cap's sum, checked before every model call, read from the
    // index alone.
    "CREATE INDEX IF NOT EXISTS usage_day_cost ON usage(day, cost_usd);";

// The caps' running totals: what each day, orchestration and node spent,
// kept by triggers on the usage table, so every writer of the file keeps
// them, whichever process and program it is, in the transaction of its own
// write. A cap check reads one row instead of summing the day's rows. The
// amounts are whole picodollars, so adding and taking away again stays
// exact however many rows come and go.
#define REZ_PICO(c) "CAST(ROUND(" c " * 1e12) AS INTEGER)"
// Adds the cost of row r to its totals, or takes it away when sign is "-". A row with an
// orchestration but no node changes the day and orchestration totals only. The bare WHERE true is
// needed by SQLite's grammar: without it, ON after a SELECT is read as a join condition.
#define REZ_TOTAL_ROW(sign, r)                                                                                       \
  "INSERT INTO usage_totals SELECT 'day', " r ".day, '', " sign REZ_PICO(r ".cost_usd") " WHERE true "              \
  "ON CONFLICT (scope, a, b) DO UPDATE SET pico = pico + excluded.pico; "                                            \
  "INSERT INTO usage_totals SELECT 'orchestration', " r ".orchestration, '', " sign REZ_PICO(r ".cost_usd")           \
  " WHERE " r ".orchestration IS NOT NULL ON CONFLICT (scope, a, b) DO UPDATE SET pico = pico + excluded.pico; "     \
  "INSERT INTO usage_totals SELECT 'node', " r ".orchestration, " r ".node, " sign REZ_PICO(r ".cost_usd")            \
  " WHERE " r ".orchestration IS NOT NULL AND " r ".node IS NOT NULL "                                             \
  "ON CONFLICT (scope, a, b) DO UPDATE SET pico = pico + excluded.pico; "

// The table is created without IF NOT EXISTS, so this runs once per file, inside the transaction
// of ensure_totals. An update takes the old amount away and adds the new one: a cost going from
// 0.002 to 0.005 USD moves a total by -2000000000 and +5000000000 picodollars, and a row moved to
// another day leaves one total and enters the other.
const char* const kTotals =
    "CREATE TABLE usage_totals (scope TEXT NOT NULL, a TEXT NOT NULL, b TEXT NOT NULL, pico INTEGER NOT NULL, "
    "PRIMARY KEY (scope, a, b)) WITHOUT ROWID;"
    "INSERT INTO usage_totals SELECT 'day', day, '', SUM(" REZ_PICO("cost_usd") ") FROM usage GROUP BY day;"
    "INSERT INTO usage_totals SELECT 'orchestration', orchestration, '', SUM(" REZ_PICO("cost_usd") ") FROM usage "
    "WHERE orchestration IS NOT NULL GROUP BY orchestration;"
    "INSERT INTO usage_totals SELECT 'node', orchestration, node, SUM(" REZ_PICO("cost_usd") ") FROM usage "
    "WHERE orchestration IS NOT NULL AND node IS NOT NULL GROUP BY orchestration, node;"
    "CREATE TRIGGER usage_totals_insert AFTER INSERT ON usage BEGIN " REZ_TOTAL_ROW("", "NEW") "END;"
    "CREATE TRIGGER usage_totals_delete AFTER DELETE ON usage BEGIN " REZ_TOTAL_ROW("-", "OLD") "END;"
    "CREATE TRIGGER usage_totals_update AFTER UPDATE OF day, orchestration, node, cost_usd ON usage BEGIN "
    REZ_TOTAL_ROW("-", "OLD") REZ_TOTAL_ROW("", "NEW") "END;";
#undef REZ_TOTAL_ROW
#undef REZ_PICO

// Makes the totals once per file, from the rows already there, in one
// write transaction with their triggers, so no row of another writer falls
// between the first sums and the triggers.
std::optional<std::string> ensure_totals(sqlite3* db) {
  // IMMEDIATE takes the write lock before the look at sqlite_master, so two processes cannot both
  // find the table absent; the one that waited finds it present.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return ledger_error(db);
  sqlite3_stmt* st = nullptr;
  bool present = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'usage_totals'", -1, &st,
                         nullptr) == SQLITE_OK)
    present = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  if (!present && sqlite3_exec(db, kTotals, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The text is copied before the ROLLBACK, which would replace the connection's last error.
    std::string why = ledger_error(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return why;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = ledger_error(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return why;
  }
  return std::nullopt;
}

// SQLite has to copy the text here: record_usage passes plain strings such as priced_by, and the
// temporary optional made from them is gone before the statement steps.
void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v)
    sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, i);
}

}  // namespace

// Gives the connection back to the pool when it has no open transaction, the pool has room and the
// file is still the one it was opened for. If the schema was made again meanwhile, the numbers in
// `made` differ and the connection is closed.
Ledger::~Ledger() {
  if (!db) return;
  if (sqlite3_get_autocommit(db) && !path.empty()) {
    auto& p = prepared();
    std::lock_guard lk(p.m);
    auto& idle = p.idle[path];
    if (idle.size() < kLedgerIdleMax && p.paths.contains(path) && p.made[path] == made) {
      idle.push_back(db);
      return;
    }
  }
  ledger_close(db);
}

// The current time with trailing zeros cut from its fraction: 500 ms ends in ".5Z", and a whole
// second has no fraction. The loop below stops at a digit other than 0, because whole seconds have
// returned already. A clock before 1970 counts as 0.
std::string ledger_now() {
  const std::int64_t ms = std::max<std::int64_t>(0, clock::now_unix_ms());
  if (ms % 1000 == 0) return time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(ms / 1000));
  std::string t = time::rfc3339_ms_from_unix_ms(ms);  // ...SS.mmmZ
  t.pop_back();
  while (t.back() == '0') t.pop_back();
  return t + "Z";
}

std::string ledger_path() {
  if (auto v = env::raw("REZ_SPEND_DB"); v && !text::trim(*v).empty()) return *v;
  return (paths::rez_config_dir() / "spend.sqlite").string();
}

// Gives a usable connection in one of three ways: an idle one from the pool, a new one to a file
// whose schema this process has made, or a new one on which the schema is made first. Each step of
// the schema accepts a file that already has it, so a file made by another process passes through
// unchanged or is completed.
Result<Ledger> ensure_schema() {
  namespace fs = std::filesystem;
  const std::string path = ledger_path();
  std::error_code ec;
  // A ledger that is there has its folder: only a missing one may need it.
  const bool existed = fs::exists(path, ec);
  if (fs::path parent = fs::path(path).parent_path(); !existed && !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(to_error(ec.message()));
  }
  auto& p = prepared();
  // An idle connection is taken only while the file exists, since one to a deleted file would book
  // spend where nobody reads it.
  if (existed) {
    std::lock_guard lk(p.m);
    if (auto it = p.idle.find(path); it != p.idle.end() && !it->second.empty() && p.paths.contains(path)) {
      Ledger kept;
      kept.db = it->second.back();
      kept.path = path;
      kept.made = p.made[path];
      it->second.pop_back();
      return kept;
    }
  }
  Ledger l;
  l.path = path;
  if (sqlite3_open_v2(path.c_str(), &l.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return std::unexpected(to_error("cannot open " + path + ": " + ledger_error(l.db)));
  // Set before the schema work, so that another process's write lock is waited for, up to 5
  // seconds.
  if (sqlite3_busy_timeout(l.db, 5000) != SQLITE_OK) return std::unexpected(to_error(ledger_error(l.db)));
  // Held through the schema work, so one thread does it and the others then find the path in
  // `paths`. On an error return lk is released before l is destroyed, which lets the destructor
  // take the same mutex.
  std::lock_guard lk(p.m);
  if (existed && p.paths.contains(path)) {
    l.made = p.made[path];
    return l;
  }
  // A ledger made anew: connections kept to a file that went are dropped.
  if (auto it = p.idle.find(path); it != p.idle.end()) {
    for (sqlite3* old : it->second) ledger_close(old);
    it->second.clear();
  }
  // The path comes back only after the last step. A failure in between makes the next call start
  // over, and the destructor closes this connection instead of pooling it.
  p.paths.erase(path);
  if (sqlite3_exec(l.db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(to_error(ledger_error(l.db)));
  for (const char* col : {"purpose", "mechanism", "subagent", "superseded", "settles"})
    if (!ledger_has_column(l.db, col)) {
      const std::string alter = std::string("ALTER TABLE usage ADD COLUMN ") + col + " TEXT";
      if (sqlite3_exec(l.db, alter.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(to_error(ledger_error(l.db)));
    }
  if (sqlite3_exec(l.db, kLater, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(to_error(ledger_error(l.db)));
  if (auto failed = ensure_totals(l.db)) return std::unexpected(to_error(*failed));
  p.paths.insert(path);
  l.made = ++p.made[path];
  return l;
}

// Checks the whole body before opening the ledger, then inserts at most one row per key. Sending a
// key again changes nothing and returns the cost stored the first time, so a caller can repeat a
// report without counting it twice.
Result<UsageOutcome> record_usage(const UsageBody& b) {
  if (text::trim(b.key).empty() || b.key.size() > 200)
    return std::unexpected(to_error(std::string("a usage row needs a key of 1 to 200 characters")));
  if (b.source != "acp" && b.source != "gateway" && b.source != "sdk")
    return std::unexpected(to_error(std::string("source is acp, gateway or sdk")));
  auto purpose_read = parse_purpose(b.purpose);
  if (!purpose_read) return std::unexpected(purpose_read.error());
  const std::string purpose = *purpose_read;
  auto mechanism_read = parse_mechanism(b.mechanism);
  if (!mechanism_read) return std::unexpected(mechanism_read.error());
  const std::optional<std::string> mechanism = *mechanism_read;
  // A parent takes the session column and the session itself moves to subagent: parent A with
  // session B stores session A, subagent B. When both are equal, subagent stays null.
  std::optional<std::string> session = b.session, subagent;
  if (b.parent_session && !text::trim(*b.parent_session).empty()) {
    const std::string parent(text::trim(*b.parent_session));
    if (parent.size() > 200) return std::unexpected(to_error(std::string("parentSession is at most 200 characters")));
    if (b.session && *b.session != parent) subagent = b.session;
    session = parent;
  }
  double cost = 0;
  std::string priced_by = "unpriced";
  // A reported cost wins over the price table. A model without a price is still booked, with cost
  // 0 and "unpriced".
  if (b.cost_usd) {
    if (!(std::isfinite(*b.cost_usd) && *b.cost_usd >= 0 && *b.cost_usd < 10000))
      return std::unexpected(to_error(std::string("costUsd is 0 to 10000")));
    cost = *b.cost_usd;
    priced_by = b.source == "gateway" ? "gateway" : "agent";
  } else if (auto price = price_of(b.model)) {
    cost = call_cost(*price, b.input_tokens, b.output_tokens, b.cache_read_tokens, b.cache_write_tokens);
    priced_by = "table";
  }
  auto l = ensure_schema();
  if (!l) return std::unexpected(to_error(l.error()));
  const std::string at = b.at ? *b.at : ledger_now();
  const std::string day = at.substr(0, 10);
  static const std::string kInsert =
      "INSERT OR IGNORE INTO usage (key, at, day, source, provider, agent_cli, model, session, project, orchestration, "
      "node, gateway, input, output, cache_read, cache_write, cost_usd, priced_by, purpose, mechanism, subagent) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";
  sqlite3_stmt* st = kept_statement(l->db, kInsert);
  if (!st) return std::unexpected(to_error(ledger_error(l->db)));
  // i runs from ?1 to ?21, so the binds below must keep the order of the columns in kInsert.
  int i = 1;
  for (const std::string* s : {&b.key, &at, &day, &b.source})
    sqlite3_bind_text(st, i++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  for (const std::optional<std::string>* o : std::initializer_list<const std::optional<std::string>*>{&b.provider, &b.agent_cli, &b.model, &session,
                                              &b.project, &b.orchestration, &b.node, &b.gateway})
    bind_opt(st, i++, *o);
  for (std::uint64_t n : {b.input_tokens, b.output_tokens, b.cache_read_tokens, b.cache_write_tokens})
    sqlite3_bind_int64(st, i++, static_cast<sqlite3_int64>(n));
  sqlite3_bind_double(st, i++, cost);
  bind_opt(st, i++, priced_by);
  bind_opt(st, i++, purpose);
  bind_opt(st, i++, mechanism);
  bind_opt(st, i++, subagent);
  const int rc = sqlite3_step(st);
  const std::string failure = rc != SQLITE_DONE ? ledger_error(l->db) : std::string();
  // sqlite3_changes is 0 when the key was there and the row was ignored; it leaves out rows
  // changed by the triggers.
  const bool inserted = rc == SQLITE_DONE && sqlite3_changes(l->db) > 0;
  // Reset on failure too, since the statement stays with the connection for the next call.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (!failure.empty()) return std::unexpected(to_error(failure));
  if (inserted) return UsageOutcome{true, cost, priced_by};
  // st now holds a statement of its own, finalized below; the kept insert must not be.
  if (sqlite3_prepare_v2(l->db, "SELECT cost_usd, priced_by FROM usage WHERE key = ?1", -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(to_error(ledger_error(l->db)));
  sqlite3_bind_text(st, 1, b.key.data(), static_cast<int>(b.key.size()), SQLITE_TRANSIENT);
  UsageOutcome out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    out.cost_usd = sqlite3_column_double(st, 0);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    const std::string stored = p ? p : "";
    out.priced_by = stored == "agent" || stored == "table" || stored == "gateway" ? stored
                    : stored == "superseded"                                       ? "gateway"
                                                                                   : "unpriced";
  }
  sqlite3_finalize(st);
  return out;
}

Result<double> query_sum(Ledger& l, const std::string& sql, const std::string& param) {
  return query_usd(l, sql, {param});
}

// scope indexes kScopes, so the order of the names must follow SpendScope. b is the node, and
// empty for the other two scopes. A scope with no total yet gives 0.
Result<double> spent_usd(Ledger& l, SpendScope scope, const std::string& a, const std::string& b) {
  static constexpr const char* kScopes[] = {"day", "orchestration", "node"};
  auto pico = query_usd(l, "SELECT pico FROM usage_totals WHERE scope = ?1 AND a = ?2 AND b = ?3",
                        {kScopes[static_cast<int>(scope)], a, b});
  if (!pico) return pico;
  return *pico / 1e12;
}

// Blank text means "work"; anything else must match a name exactly once trimmed.
Result<std::string> parse_purpose(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return std::string("work");
  const std::string purpose(text::trim(*text));
  for (const char* name : {"work", "judge", "proposer", "handoff", "scan", "summary", "graphify"})
    if (purpose == name) return purpose;
  return std::unexpected(to_error(std::string("purpose is one of work, judge, proposer, handoff, scan, summary, graphify")));
}

// Absent, blank and "none" all become null in the table, which is what filter_clause matches with
// IS NULL.
Result<std::optional<std::string>> parse_mechanism(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty() || text::trim(*text) == "none") return std::optional<std::string>();
  const std::string mechanism(text::trim(*text));
  for (const char* name : {"loopguard", "facts", "pruning", "cache"})
    if (mechanism == name) return std::optional<std::string>(mechanism);
  return std::unexpected(to_error(std::string("mechanism is none or one of loopguard, facts, pruning, cache")));
}

// Takes the first column of the first row. No row gives 0, so a sum with nothing booked is not an
// error.
Result<double> query_usd(Ledger& l, const std::string& sql, const std::vector<std::string>& params) {
  auto row = query_usds(l, sql, params);
  if (!row) return std::unexpected(row.error());
  return row->empty() ? 0.0 : row->front();
}

// Binds the parameters in order from ?1 and reads one row. An empty vector means there was no row,
// while a null column gives 0.0 in its place, so callers can tell the two apart by size.
Result<std::vector<double>> query_usds(Ledger& l, const std::string& sql, const std::vector<std::string>& params) {
  sqlite3_stmt* st = kept_statement(l.db, sql);
  if (!st) return std::unexpected(to_error(ledger_error(l.db)));
  int n = 1;
  for (const auto& param : params)
    sqlite3_bind_text(st, n++, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
  std::vector<double> v;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW)
    for (int i = 0, n_cols = sqlite3_column_count(st); i < n_cols; ++i)
      v.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? 0.0 : sqlite3_column_double(st, i));
  const std::string failure = rc != SQLITE_ROW && rc != SQLITE_DONE ? ledger_error(l.db) : std::string();
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (!failure.empty()) return std::unexpected(to_error(failure));
  return v;
}

}  // namespace rez::spend
