#include "storedb/db_client/client.hpp"

#include <poll.h>

#include <charconv>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db_client/pq_lib.hpp"

namespace rez::db {

namespace {

// Type ids of the built-in types the decoders read.
constexpr unsigned kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
                   kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701, kFloat4Array = 1021, kBpchar = 1042,
                   kVarchar = 1043, kNumeric = 1700, kJsonb = 3802;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

PgError client_error(pg_conn* c) {
  PgError e;
  e.message = trimmed(c ? pq().errorMessage(c) : "no connection");
  if (e.message.empty()) e.message = "the connection failed";
  return e;
}

PgError result_error(pg_conn* c, const PGresult* r) {
  if (!r) return client_error(c);
  const char* state = pq().resultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = pq().resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (!state || !primary) {
    PgError e;
    e.message = trimmed(pq().resultErrorMessage(r));
    if (e.message.empty()) e = client_error(c);
    return e;
  }
  PgError e;
  e.server = true;
  e.sqlstate = state;
  e.message = primary;
  if (const char* d = pq().resultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) e.detail = d;
  return e;
}

std::shared_ptr<pg_result> own(PGresult* r) { return std::shared_ptr<pg_result>(r, pq().clear); }

Result<Rows, PgError> checked(pg_conn* c, PGresult* r) {
  auto held = own(r);
  ExecStatusType st = r ? pq().resultStatus(r) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return Rows(held);
  return std::unexpected(result_error(c, r));
}

struct Marshalled {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

Marshalled marshal(const Params& params) {
  Marshalled m;
  for (const Param& p : params) {
    m.values.push_back(p.value ? p.value->data() : nullptr);
    m.lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    m.formats.push_back(p.binary ? 1 : 0);
  }
  return m;
}

bool stale_statement(const PgError& e) { return e.sqlstate == "26000" || e.sqlstate == "0A000"; }

bool any_typed(const Params& params) {
  for (const Param& p : params)
    if (p.typed) return true;
  return false;
}

// The parameter types of a described statement.
Result<std::vector<unsigned>, PgError> described_types(pg_conn* c, PGresult* described) {
  auto held = own(described);
  if (!described || pq().resultStatus(described) != PGRES_COMMAND_OK) return std::unexpected(result_error(c, described));
  std::vector<unsigned> types;
  for (int i = 0; i < pq().nparams(described); ++i) types.push_back(pq().paramtype(described, i));
  return types;
}

}  // namespace

PgError wrong_type(std::size_t index, std::string_view type_name, std::string_view wrapper) {
  PgError e;
  e.message = "error serializing parameter " + std::to_string(index) + ": cannot convert between the type `" +
              std::string(wrapper) + "` and the Postgres type `" + std::string(type_name) + "`";
  return e;
}

std::string error_text(const PgError& e) {
  if (e.server && !e.detail.empty()) return e.message + " (" + e.detail + ")";
  return e.message;
}

Param Param::json(const json::Value& v) { return Param{json::write(v), false}; }

Param Param::text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return Param{out, false};
}

// --- rows ---------------------------------------------------------------------

int Rows::size() const { return r_ ? pq().ntuples(r_.get()) : 0; }
int Rows::columns() const { return r_ ? pq().nfields(r_.get()) : 0; }
std::uint64_t Rows::affected() const {
  if (!r_) return 0;
  const char* n = pq().cmdTuples(r_.get());
  std::uint64_t v = 0;
  if (n && *n) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

Result<const char*> Rows::raw(int row, int col, std::initializer_list<unsigned> oids, const char* type) const {
  auto fail_col = [&](const std::string& why) {
    return fail("error retrieving column " + std::to_string(col) + ": " + why);
  };
  if (!r_ || col < 0 || col >= pq().nfields(r_.get())) return fail_col("there is no such column");
  if (row < 0 || row >= pq().ntuples(r_.get())) return fail_col("there is no such row");
  unsigned t = pq().ftype(r_.get(), col);
  bool ok = false;
  for (unsigned o : oids) ok = ok || o == t;
  if (!ok)
    return fail_col("the column's type (oid " + std::to_string(t) + ") cannot be read as " + std::string(type));
  if (pq().getisnull(r_.get(), row, col)) return static_cast<const char*>(nullptr);
  return static_cast<const char*>(pq().getvalue(r_.get(), row, col));
}

Result<std::optional<std::string>> Rows::opt_text(int row, int col) const {
  auto v = raw(row, col, {kText, kVarchar, kName, kBpchar}, "text");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*v, pq().getlength(r_.get(), row, col)));
}

Result<std::optional<std::string>> Rows::opt_text_any(int row, int col) const {
  if (!r_ || col < 0 || col >= pq().nfields(r_.get()) || row < 0 || row >= pq().ntuples(r_.get()))
    return fail("error retrieving column " + std::to_string(col) + ": there is no such column");
  if (pq().getisnull(r_.get(), row, col)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(pq().getvalue(r_.get(), row, col), pq().getlength(r_.get(), row, col)));
}

Result<std::string> Rows::text(int row, int col) const {
  auto v = opt_text(row, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  return std::move(**v);
}

Result<std::optional<json::Value>> Rows::opt_json(int row, int col) const {
  auto v = raw(row, col, {kJsonb, kJson}, "JSON");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<json::Value>();
  auto parsed = json::parse(std::string_view(*v, pq().getlength(r_.get(), row, col)));
  if (!parsed) return fail("error retrieving column " + std::to_string(col) + ": the stored JSON does not read back");
  return std::optional<json::Value>(std::move(*parsed));
}

Result<json::Value> Rows::json(int row, int col) const {
  auto v = opt_json(row, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  return std::move(**v);
}

namespace {
template <class N>
Result<N> number(Result<const char*> v, int col) {
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  N out{};
  const char* s = *v;
  auto [end, ec] = std::from_chars(s, s + std::strlen(s), out);
  if (ec != std::errc() || *end)
    return fail("error retrieving column " + std::to_string(col) + ": '" + std::string(s) + "' is not a number");
  return out;
}
}  // namespace

Result<std::int64_t> Rows::int64(int row, int col) const {
  return number<std::int64_t>(raw(row, col, {kInt8, kInt4, kInt2, kOid}, "a 64-bit integer"), col);
}
Result<double> Rows::float64(int row, int col) const {
  return number<double>(raw(row, col, {kFloat8, kFloat4, kNumeric}, "a 64-bit float"), col);
}
Result<float> Rows::float32(int row, int col) const {
  return number<float>(raw(row, col, {kFloat4}, "a 32-bit float"), col);
}

Result<bool> Rows::boolean(int row, int col) const {
  auto v = raw(row, col, {kBool}, "a boolean");
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  return (*v)[0] == 't';
}

Result<std::vector<float>> Rows::float32_list(int row, int col) const {
  auto v = raw(row, col, {kFloat4Array}, "a list of 32-bit floats");
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  std::string_view s(*v);
  std::vector<float> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}')
    return fail("error retrieving column " + std::to_string(col) + ": not an array");
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string item(s.substr(0, comma));
    float f = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), f);
    if (ec != std::errc() || end != item.data() + item.size())
      return fail("error retrieving column " + std::to_string(col) + ": '" + item + "' is not a number");
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return out;
}

Result<std::string> Rows::bytes(int row, int col) const {
  auto v = raw(row, col, {kBytea}, "bytes");
  if (!v) return std::unexpected(v.error());
  if (!*v) return fail("error retrieving column " + std::to_string(col) + ": unexpected null value");
  std::size_t n = 0;
  unsigned char* b = pq().unescapeBytea(reinterpret_cast<const unsigned char*>(*v), &n);
  if (!b) return fail("error retrieving column " + std::to_string(col) + ": out of memory");
  std::string out(reinterpret_cast<char*>(b), n);
  pq().freemem(b);
  return out;
}

// --- the client -------------------------------------------------------------------

Statement::~Statement() {
  if (to_close) to_close->push_back(name);
}

namespace {
// Server notices (warnings, shutdown notes) are not the person's business on
// standard error; the statements' own errors carry what matters.
void quiet_notice(void*, const char*) {}
}  // namespace

CachedClient::CachedClient(pg_conn* conn)
    : last_used(std::chrono::steady_clock::now()),
      conn_(conn),
      made_(std::chrono::steady_clock::now()),
      to_close_(std::make_shared<std::vector<std::string>>()) {
  if (conn_) pq().setNoticeProcessor(conn_, quiet_notice, nullptr);
}

CachedClient::~CachedClient() {
  // The handles must not queue names into a list nobody reads.
  for (auto& [sql, st] : cache_) st->to_close.reset();
  cache_.clear();
  if (conn_) pq().finish(conn_);
}

bool CachedClient::healthy() {
  if (!conn_ || pq().status(conn_) != CONNECTION_OK) return false;
  pollfd p{pq().socket(conn_), POLLIN, 0};
  if (p.fd < 0) return false;
  // An idle connection listens for nothing: anything to read is the server
  // saying goodbye (a shutdown, a killed backend) or the socket's end.
  return ::poll(&p, 1, 0) == 0;
}

void CachedClient::close_pending() {
  if (to_close_->empty() || pq().transactionStatus(conn_) != PQTRANS_IDLE) return;
  std::string sql;
  for (const std::string& n : *to_close_) sql += "deallocate " + n + ";";
  to_close_->clear();
  pq().clear(pq().exec(conn_, sql.c_str()));
}

Result<std::shared_ptr<Statement>, PgError> CachedClient::prepare_cached(const std::string& sql) {
  if (!cache_.empty()) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second;
  }
  close_pending();
  std::string name = "rez_s" + std::to_string(next_name_++);
  auto prepared = checked(conn_, pq().prepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
  if (!prepared) return std::unexpected(prepared.error());
  if (cache_.size() >= kCacheLimit) cache_.clear();
  auto st = std::make_shared<Statement>();
  st->name = name;
  st->to_close = to_close_;
  cache_.emplace(sql, st);
  return st;
}

Result<std::string, PgError> CachedClient::type_name(unsigned oid) {
  if (auto it = type_names_.find(oid); it != type_names_.end()) return it->second;
  const std::string id = std::to_string(oid);
  const char* values[] = {id.c_str()};
  auto rows = checked(conn_, pq().execParams(conn_, "select typname from pg_catalog.pg_type where oid = $1::oid", 1,
                                          nullptr, values, nullptr, nullptr, 0));
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1) {
    PgError e;
    e.message = "error serializing a parameter: the Postgres type " + id + " is not known";
    return std::unexpected(e);
  }
  auto name = rows->text(0, 0);
  if (!name) {
    PgError e;
    e.message = name.error().message;
    return std::unexpected(e);
  }
  return type_names_.emplace(oid, std::move(*name)).first->second;
}

Result<void, PgError> CachedClient::check_types(const std::vector<unsigned>& types, const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!params[i].typed) continue;
    if (i >= types.size()) return std::unexpected(wrong_type(i, "(none)", params[i].typed->wrapper));
    auto name = type_name(types[i]);
    if (!name) return std::unexpected(name.error());
    if (!params[i].typed->accepts(*name)) return std::unexpected(wrong_type(i, *name, params[i].typed->wrapper));
  }
  return {};
}

Result<Rows, PgError> CachedClient::run_prepared(const Statement& st, const Params& params) {
  if (any_typed(params)) {
    if (!st.param_types) {
      auto types = described_types(conn_, pq().describePrepared(conn_, st.name.c_str()));
      if (!types) return std::unexpected(types.error());
      st.param_types = std::move(*types);
    }
    if (auto ok = check_types(*st.param_types, params); !ok) return std::unexpected(ok.error());
  }
  Marshalled m = marshal(params);
  return checked(conn_, pq().execPrepared(conn_, st.name.c_str(), static_cast<int>(params.size()), m.values.data(),
                                       m.lengths.data(), m.formats.data(), 0));
}

Result<Rows, PgError> CachedClient::run_cached(const std::string& sql, const Params& params) {
  last_used = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    auto r = run_prepared(**st, params);
    if (r) return r;
    cache_.erase(sql);
    if (attempt == 0 && stale_statement(r.error())) continue;
    return r;
  }
}

Result<Rows, PgError> CachedClient::query(const std::string& sql, const Params& params) {
  return run_cached(sql, params);
}

Result<std::uint64_t, PgError> CachedClient::execute(const std::string& sql, const Params& params) {
  auto r = run_cached(sql, params);
  if (!r) return std::unexpected(r.error());
  return r->affected();
}

namespace {
Result<Row, PgError> exactly_one(Result<Rows, PgError> r) {
  if (!r) return std::unexpected(r.error());
  if (r->size() != 1) {
    PgError e;
    e.message = r->size() == 0 ? "query returned an unexpected number of rows: none"
                               : "query returned an unexpected number of rows: " + std::to_string(r->size());
    return std::unexpected(e);
  }
  return Row{std::move(*r), 0};
}
Result<std::optional<Row>, PgError> at_most_one(Result<Rows, PgError> r) {
  if (!r) return std::unexpected(r.error());
  if (r->size() > 1) {
    PgError e;
    e.message = "query returned an unexpected number of rows: " + std::to_string(r->size());
    return std::unexpected(e);
  }
  if (r->size() == 0) return std::optional<Row>();
  return std::optional<Row>(Row{std::move(*r), 0});
}
}  // namespace

Result<Row, PgError> CachedClient::query_one(const std::string& sql, const Params& params) {
  return exactly_one(run_cached(sql, params));
}
Result<std::optional<Row>, PgError> CachedClient::query_opt(const std::string& sql, const Params& params) {
  return at_most_one(run_cached(sql, params));
}

Result<Rows, PgError> CachedClient::query_once(const std::string& sql, const Params& params) {
  last_used = std::chrono::steady_clock::now();
  // With a typed parameter the statement is described first, and then run
  // with the types the server gave it, so it means the same.
  std::vector<unsigned> types;
  if (any_typed(params)) {
    auto prepared = checked(conn_, pq().prepare(conn_, "", sql.c_str(), 0, nullptr));
    if (!prepared) return std::unexpected(prepared.error());
    auto described = described_types(conn_, pq().describePrepared(conn_, ""));
    if (!described) return std::unexpected(described.error());
    types = std::move(*described);
    if (auto ok = check_types(types, params); !ok) return std::unexpected(ok.error());
  }
  Marshalled m = marshal(params);
  static_assert(std::is_same_v<Oid, unsigned>);
  const Oid* type_ids = types.empty() ? nullptr : types.data();
  return checked(conn_, pq().execParams(conn_, sql.c_str(), static_cast<int>(params.size()), type_ids, m.values.data(),
                                     m.lengths.data(), m.formats.data(), 0));
}
Result<std::optional<Row>, PgError> CachedClient::query_opt_once(const std::string& sql, const Params& params) {
  return at_most_one(query_once(sql, params));
}
Result<Row, PgError> CachedClient::query_one_once(const std::string& sql, const Params& params) {
  return exactly_one(query_once(sql, params));
}

Result<void, PgError> CachedClient::batch(const std::string& sql) {
  last_used = std::chrono::steady_clock::now();
  auto r = checked(conn_, pq().exec(conn_, sql.c_str()));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string CachedClient::escape_identifier(std::string_view name) {
  char* q = pq().escapeIdentifier(conn_, name.data(), name.size());
  if (!q) return {};
  std::string out(q);
  pq().freemem(q);
  return out;
}

std::string CachedClient::escape_literal(std::string_view text) {
  char* q = pq().escapeLiteral(conn_, text.data(), text.size());
  if (!q) return {};
  std::string out(q);
  pq().freemem(q);
  return out;
}

}  // namespace rez::db
