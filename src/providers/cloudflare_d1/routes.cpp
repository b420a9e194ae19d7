#include "providers/cloudflare_d1/routes.hpp"

#include <chrono>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "providers/cloudflare/client.hpp"
#include "base/json/parse.hpp"
#include "net/http/http.hpp"
#include "providers/cloudflare_d1/bodies.hpp"
#include "providers/cloudflare_d1/browse.hpp"
#include "providers/cloudflare_d1/ddl.hpp"
#include "providers/cloudflare_d1/saved.hpp"
#include "providers/cloudflare_d1/sql.hpp"

namespace rez::cloudflare_d1 {

using cloudflare::member_or_null;

namespace {

using Answer = Result<json::Value, api::Failure>;
using Id = api::Param<"id">;

api::Failure refused(cloudflare::ErrorAnswer e) { return api::Failure(std::move(e)); }

api::Failure refused_at(std::uint16_t status, std::string message, std::size_t statement) {
  return api::Failure(cloudflare::ErrorAnswer{
      status, json::Object{{"error", std::move(message)}, {"statement", static_cast<std::uint64_t>(statement)}}});
}

api::Failure saved_failure(d1::SavedFailure f) {
  return refused(cloudflare::json_error(static_cast<std::uint16_t>(f.status), f.message));
}

// The account and the database the path names: 412 without credentials,
// 404 "no such D1 database: <id>" when the account's list lacks it.
struct Database {
  cloudflare::Credentials credentials;
  json::Value record;
};
Result<Database, api::Failure> database_of(std::string_view id) {
  auto cred = cloudflare::credentials();
  if (!cred) return std::unexpected(refused(cloudflare::not_configured()));
  auto list = cloudflare::d1_databases_cached(*cred);
  if (!list) return std::unexpected(refused(std::move(list.error())));
  for (const auto& db : *list)
    if (const json::Value* u = db.find("uuid"); u && u->is_string() && u->as_string() == id)
      return Database{std::move(*cred), db};
  return std::unexpected(refused(cloudflare::json_error(404, "no such D1 database: " + std::string(id))));
}

// One statement's entry: the first row's keys, the rows, D1's meta.
json::Value statement_entry(const json::Value& result) {
  const json::Value& first = result.is_array() && !result.as_array().empty() ? result.as_array().front() : result;
  json::Array rows = cloudflare::d1_first_rows(result);
  json::Array columns;
  if (!rows.empty() && rows.front().is_object())
    for (const auto& [k, v] : rows.front().as_object()) columns.push_back(json::Value(k));
  const json::Value meta = member_or_null(first, "meta");
  json::Object m;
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

Answer run_query(api::Context&, const Id& id, const QueryBody& body) {
  const auto started = std::chrono::steady_clock::now();
  auto db = database_of(id.value);
  if (!db) return std::unexpected(std::move(db.error()));
  const std::vector<std::string> statements = d1::split_statements(body.sql);
  if (statements.empty()) return std::unexpected(refused(cloudflare::json_error(400, "no SQL statement to run")));
  if (body.read_only)
    for (std::size_t i = 0; i < statements.size(); ++i)
      if (auto why = d1::read_only_refusal(statements[i])) return std::unexpected(refused_at(400, std::move(*why), i));
  auto client = cloudflare::Client::make(db->credentials);
  if (!client) return std::unexpected(refused(std::move(client.error())));
  json::Array params(body.params.begin(), body.params.end());
  json::Array entries;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto r = cloudflare::d1_query(*client, id.value, statements[i],
                                  d1::has_placeholder(statements[i]) ? params : json::Array{});
    if (!r) {
      // Cloudflare unreachable stays 502; a refused statement is this request's fault.
      if (r.error().body.find("code") == nullptr) return std::unexpected(refused(std::move(r.error())));
      const json::Value* e = r.error().body.find("error");
      std::string why = e && e->is_string() && !e->as_string().empty() ? e->as_string() : "query failed";
      return std::unexpected(refused_at(400, std::move(why), i));
    }
    entries.push_back(statement_entry(*r));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return json::Value(json::Object{{"statements", json::Value(std::move(entries))},
                                  {"durationMs", static_cast<std::int64_t>(ms.count())}});
}

Answer get_queries(api::Context&, const Id& id) {
  auto db = database_of(id.value);
  if (!db) return std::unexpected(std::move(db.error()));
  return json::Value(d1::list_queries(id.value));
}

Answer put_queries(api::Context&, const Id& id, const QueryPutBody& body) {
  auto db = database_of(id.value);
  if (!db) return std::unexpected(std::move(db.error()));
  auto list = d1::put_query(id.value, body.id, body.name, body.sql);
  if (!list) return std::unexpected(saved_failure(std::move(list.error())));
  return json::Value(std::move(*list));
}

Answer delete_queries(api::Context& cx, const Id& id, const QueryIdQuery& q) {
  std::optional<std::string> which = q.id;
  if (!which)
    if (auto body = json::parse(cx.request().body); body && body->is_object())
      if (const json::Value* v = body->find("id"); v && v->is_string()) which = v->as_string();
  if (!which) return std::unexpected(refused(cloudflare::json_error(400, "id is required")));
  auto db = database_of(id.value);
  if (!db) return std::unexpected(std::move(db.error()));
  auto list = d1::delete_query(id.value, *which);
  if (!list) return std::unexpected(saved_failure(std::move(list.error())));
  return json::Value(std::move(*list));
}

// The database checked and a client of its account.
Result<cloudflare::Client, api::Failure> client_for(std::string_view id) {
  auto db = database_of(id);
  if (!db) return std::unexpected(std::move(db.error()));
  auto c = cloudflare::Client::make(db->credentials);
  if (!c) return std::unexpected(refused(std::move(c.error())));
  return std::move(*c);
}

Answer get_tables(api::Context&, const Id& id) {
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto s = d1::table_listing(*c, id.value);
  if (!s) return std::unexpected(refused(std::move(s.error())));
  return std::move(*s);
}

Answer get_rows(api::Context&, const Id& id, const api::Param<"table">& table, const RowsQuery& q) {
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto page = d1::rows_page(*c, id.value, table.value, d1::PageAsk{q.limit, q.offset, q.sort, q.dir, q.filter});
  if (!page) return std::unexpected(refused(std::move(page.error())));
  return std::move(*page);
}

// One schema change: its statement checked against the live schema, then run.
Answer post_ddl(api::Context& cx, const Id& id) {
  auto action = read_ddl_action(cx.request().body);
  if (!action) return std::unexpected(refused(cloudflare::json_error(400, action.error().message)));
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto sql = d1::ddl_sql(*c, id.value, *action);
  if (!sql) return std::unexpected(refused(std::move(sql.error())));
  if (auto ran = cloudflare::d1_query(*c, id.value, *sql, {}); !ran) return std::unexpected(refused(std::move(ran.error())));
  return json::Value(json::Object{{"sql", *sql}});
}

Result<http::Response, api::Failure> get_export(api::Context&, const Id& id, const api::Param<"table">& table,
                                                const ExportQuery& q) {
  const std::string format = q.format.value_or("csv");
  if (format != "csv" && format != "json")
    return std::unexpected(refused(cloudflare::json_error(400, "format must be csv or json")));
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto file = d1::export_table(*c, id.value, table.value, format);
  if (!file) return std::unexpected(refused(std::move(file.error())));
  http::Response r = http::Response::text(200, std::move(file->bytes), file->content_type);
  r.headers.set("Content-Disposition", d1::content_disposition(table.value, format == "json" ? "json" : "csv"));
  return r;
}

using Table = api::Param<"table">;

// The object a body member must hold.
Result<const json::Object*, api::Failure> object_member(const json::Value& v, std::string_view name) {
  if (!v.is_object())
    return std::unexpected(refused(cloudflare::json_error(400, std::string(name) + " must be a JSON object")));
  return &v.as_object();
}

Answer post_row(api::Context&, const Id& id, const Table& table, const RowInsertBody& body) {
  auto row_in = object_member(body.row, "row");
  if (!row_in) return std::unexpected(std::move(row_in.error()));
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto row = d1::insert_row(*c, id.value, table.value, **row_in);
  if (!row) return std::unexpected(refused(std::move(row.error())));
  return json::Value(json::Object{{"row", std::move(*row)}});
}

Answer update_row(api::Context&, const Id& id, const Table& table, const RowUpdateBody& body) {
  auto key = object_member(body.key, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto set = object_member(body.set, "set");
  if (!set) return std::unexpected(std::move(set.error()));
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto row = d1::update_row(*c, id.value, table.value, **key, **set);
  if (!row) return std::unexpected(refused(std::move(row.error())));
  return json::Value(json::Object{{"row", std::move(*row)}});
}

Answer delete_rows(api::Context&, const Id& id, const Table& table, const RowsDeleteBody& body) {
  auto c = client_for(id.value);
  if (!c) return std::unexpected(std::move(c.error()));
  auto n = d1::delete_rows(*c, id.value, table.value, body.keys);
  if (!n) return std::unexpected(refused(std::move(n.error())));
  return json::Value(json::Object{{"deleted", json::Value(*n)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/cloud/d1/:id/query", &run_query);
  routes.get("/api/cloud/d1/:id/queries", &get_queries);
  routes.put("/api/cloud/d1/:id/queries", &put_queries);
  routes.del("/api/cloud/d1/:id/queries", &delete_queries);
  routes.get("/api/cloud/d1/:id/tables", &get_tables);
  routes.get("/api/cloud/d1/:id/tables/:table/rows", &get_rows);
  routes.get("/api/cloud/d1/:id/export/:table", &get_export);
  routes.post("/api/cloud/d1/:id/ddl", &post_ddl);
  routes.post("/api/cloud/d1/:id/tables/:table/rows", &post_row);
  routes.post("/api/cloud/d1/:id/tables/:table/rows/update", &update_row);
  routes.post("/api/cloud/d1/:id/tables/:table/rows/delete", &delete_rows);
}

}  // namespace rez::cloudflare_d1
