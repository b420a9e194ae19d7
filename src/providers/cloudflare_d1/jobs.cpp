/*
 * Runs the D1 browser's operations as plain functions that give a JSON value or an error answer.
 * client_for builds on database_checked, and most jobs hand its client to the listing, row, schema
 * or export functions, wrapping what comes back where the reply needs it. The saved-query jobs
 * stop at database_checked, which keeps them from answering for a database the account does not
 * list. query_job starts there too, but makes its client only once the statements are split and,
 * in read-only mode, accepted. Nothing is kept here between calls, so each job asks for the
 * credentials and the database again.
 */
#include "providers/cloudflare_d1/jobs.hpp"

#include "providers/cloudflare_d1/ddl.hpp"
#include "providers/cloudflare_d1/saved.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::d1 {

namespace {

using cloudflare::ErrorAnswer;
using cloudflare::json_error;
using cloudflare::member_or_null;

// The account's credentials with the database checked in its list.
Result<cloudflare::Credentials, ErrorAnswer> database_checked(const std::string& db) {
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(cloudflare::not_configured());
  // The lookup needs the credentials, so a missing account is answered before the database id is
  // looked at.
  if (auto found = ensure_database(*cred, db); !found) return std::unexpected(std::move(found.error()));
  return std::move(*cred);
}

// The same, then a client of the account.
Result<cloudflare::Client, ErrorAnswer> client_for(const std::string& db) {
  auto cred = database_checked(db);
  if (!cred) return std::unexpected(std::move(cred.error()));
  return cloudflare::Client::make(*cred);
}

// The pointer looks into v, so v must outlive it; the jobs pass members of the request body, which
// last for the whole call. name serves only the error message.
Result<const json::Object*, ErrorAnswer> object_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return std::unexpected(json_error(400, std::string(name) + " must be a JSON object"));
  return &v.as_object();
}

// The index counts from 0: a refusal of the second statement in the text carries statement 1.
ErrorAnswer refused_at(std::string message, std::size_t statement) {
  return ErrorAnswer{400, json::Object{{"error", std::move(message)}, {"statement", static_cast<std::uint64_t>(statement)}}};
}

// The saved-query functions have their own failure type; its status and message are carried over
// so that their errors leave in the same form as the other jobs' errors.
ErrorAnswer saved_failure(SavedFailure f) { return json_error(static_cast<std::uint16_t>(f.status), f.message); }

// One statement's entry: the first row's keys, the rows, D1's meta.
json::Value statement_entry(const json::Value& result) {
  // The result may be a list of results or a single one. A non-empty list gives its first entry,
  // and anything else is read as the entry itself, so front() is not called on an empty list.
  const json::Value& first = result.is_array() && !result.as_array().empty() ? result.as_array().front() : result;
  json::Array rows = cloudflare::d1_first_rows(result);
  json::Array columns;
  // The column names come from the first row alone, in that row's own order, so a statement that
  // returned no rows has an empty columns list, even if it was a select.
  if (!rows.empty() && rows.front().is_object())
    for (const auto& [k, v] : rows.front().as_object()) columns.push_back(json::Value(k));
  const json::Value meta = member_or_null(first, "meta");
  json::Object m;
  // The left name is the reply's and the right one is D1's, so last_row_id leaves as lastRowId. A
  // further figure needs only another pair here.
  static constexpr std::pair<const char*, const char*> kMeta[] = {{"duration", "duration"},
                                                                  {"changes", "changes"},
                                                                  {"lastRowId", "last_row_id"},
                                                                  {"rowsRead", "rows_read"},
                                                                  {"rowsWritten", "rows_written"}};
  for (const auto& [to, from] : kMeta) m.push_back(to, member_or_null(meta, from));
  return json::Value(json::Object{{"columns", json::Value(std::move(columns))},
                                  {"rows", json::Value(std::move(rows))},
                                  {"meta", json::Value(std::move(m))}});
}

}  // namespace

JobAnswer tables_job(const std::string& db) {
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  return table_listing(*c, db);
}

JobAnswer rows_job(const std::string& db, const std::string& table, const PageAsk& ask) {
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  return rows_page(*c, db, table, ask);
}

JobAnswer insert_job(const std::string& db, const std::string& table, const cloudflare_d1::RowInsertBody& body) {
  auto row_in = object_member(body.row, "row");
  if (!row_in) return std::unexpected(std::move(row_in.error()));
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  auto row = insert_row(*c, db, table, **row_in);
  if (!row) return std::unexpected(std::move(row.error()));
  return json::Value(json::Object{{"row", std::move(*row)}});
}

JobAnswer update_job(const std::string& db, const std::string& table, const cloudflare_d1::RowUpdateBody& body) {
  auto key = object_member(body.key, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  // key is judged before set, so a body with both wrong is told about key. Neither check needs the
  // network, which is why they come before the client.
  auto set = object_member(body.set, "set");
  if (!set) return std::unexpected(std::move(set.error()));
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  auto row = update_row(*c, db, table, **key, **set);
  if (!row) return std::unexpected(std::move(row.error()));
  return json::Value(json::Object{{"row", std::move(*row)}});
}

JobAnswer delete_job(const std::string& db, const std::string& table, const cloudflare_d1::RowsDeleteBody& body) {
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  // The keys go on unchecked from here; delete_rows limits their number and compares each with the
  // table's key.
  auto n = delete_rows(*c, db, table, body.keys);
  if (!n) return std::unexpected(std::move(n.error()));
  return json::Value(json::Object{{"deleted", json::Value(*n)}});
}

JobAnswer query_job(const std::string& db, const cloudflare_d1::QueryBody& body) {
  auto cred = database_checked(db);
  if (!cred) return std::unexpected(std::move(cred.error()));
  const std::vector<std::string> statements = split_statements(body.sql);
  // Text that yields no statements would otherwise answer an empty list as if something had run.
  if (statements.empty()) return std::unexpected(json_error(400, "no SQL statement to run"));
  // All statements are judged before the first one runs: with two selects and then a refused
  // third, nothing is sent and the answer carries index 2.
  if (body.read_only)
    for (std::size_t i = 0; i < statements.size(); ++i)
      if (auto why = read_only_refusal(statements[i])) return std::unexpected(refused_at(std::move(*why), i));
  auto c = cloudflare::Client::make(*cred);
  if (!c) return std::unexpected(std::move(c.error()));
  json::Array params(body.params.begin(), body.params.end());
  json::Array entries;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // The parameters are not shared out between statements: one with a placeholder gets the whole
    // list, and the others get an empty one. With params [7], "select 1; select ?1" sends [] for
    // the first and [7] for the second.
    auto r = cloudflare::d1_query(*c, db, statements[i], has_placeholder(statements[i]) ? params : json::Array{});
    if (!r) {
      // Cloudflare unreachable stays 502; a refused statement is this request's fault.
      if (r.error().body.find("code") == nullptr) return std::unexpected(std::move(r.error()));
      // D1's own message is kept when it is a non-empty string; otherwise the text is "query
      // failed". The entries gathered so far are dropped, as the answer is the error alone.
      const json::Value* e = r.error().body.find("error");
      std::string why = e && e->is_string() && !e->as_string().empty() ? e->as_string() : "query failed";
      return std::unexpected(refused_at(std::move(why), i));
    }
    entries.push_back(statement_entry(*r));
  }
  return json::Value(json::Object{{"statements", json::Value(std::move(entries))}});
}

JobAnswer ddl_job(const std::string& db, const json::Value& action) {
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  // Writing the statement already consults the live database, so a bad action ends here and
  // d1_query is not reached.
  auto sql = ddl_sql(*c, db, action);
  if (!sql) return std::unexpected(std::move(sql.error()));
  // A failure is passed on as d1_query gave it, without the index query_job adds, since there is
  // only one statement.
  if (auto ran = cloudflare::d1_query(*c, db, *sql, {}); !ran) return std::unexpected(std::move(ran.error()));
  return json::Value(json::Object{{"sql", *sql}});
}

Result<Exported, ErrorAnswer> export_job(const std::string& db, const std::string& table, const std::string& format) {
  auto c = client_for(db);
  if (!c) return std::unexpected(std::move(c.error()));
  return export_table(*c, db, table, format);
}

JobAnswer saved_list_job(const std::string& db) {
  // Only the outcome of the check matters here; the credentials it returns are not used.
  auto checked = database_checked(db);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return json::Value(list_queries(db));
}

JobAnswer saved_put_job(const std::string& db, const cloudflare_d1::QueryPutBody& body) {
  auto checked = database_checked(db);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto list = put_query(db, body.id, body.name, body.sql);
  if (!list) return std::unexpected(saved_failure(std::move(list.error())));
  return json::Value(std::move(*list));
}

JobAnswer saved_delete_job(const std::string& db, const std::string& id) {
  auto checked = database_checked(db);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto list = delete_query(db, id);
  if (!list) return std::unexpected(saved_failure(std::move(list.error())));
  return json::Value(std::move(*list));
}

}  // namespace rez::d1
