/*
 * Connects the D1 browser's HTTP routes to the jobs in namespace d1. router binds each path and
 * method to a handler, whose typed parameters bring the path, query and body values. A handler
 * passes these to one job and turns the outcome into the route's answer through answered, or by
 * hand where it adds to the reply or sends a file. Checks on the request's own form, such as the
 * export format, come before the job and so before any lookup of the account.
 */
#include "providers/cloudflare_d1/routes.hpp"

#include <chrono>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "providers/cloudflare/client.hpp"
#include "base/json/parse.hpp"
#include "net/http/http.hpp"
#include "providers/cloudflare_d1/bodies.hpp"
#include "providers/cloudflare_d1/jobs.hpp"

namespace rez::cloudflare_d1 {

namespace {

using Answer = Result<json::Value, api::Failure>;
using Id = api::Param<"id">;
using Table = api::Param<"table">;

// A job's answer as the route's: its value, or its error answer.
Answer answered(d1::JobAnswer r) {
  // The job's error answer is wrapped whole, so the status and body the job chose stay the
  // route's.
  if (!r) return std::unexpected(api::Failure(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

// The handlers, by the names the route table knows them by (several are
// also the names of the d1 operations their jobs run, in namespace d1).
Answer post_query(api::Context&, const Id& id, const QueryBody& body) {
  // The clock covers the whole job, including the credential and database checks, not just the
  // SQL. It is a steady clock, so a change of the system time cannot distort the figure.
  const auto started = std::chrono::steady_clock::now();
  auto r = d1::query_job(id.value, body);
  if (!r) return answered(std::move(r));
  // The cast drops the fraction, so 12.9 ms is reported as 12 and a run under one millisecond as
  // 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // as_object() relies on query_job giving an object whenever it succeeds. A failed run has
  // returned above and carries no duration.
  r->as_object().set("durationMs", json::Value(static_cast<std::int64_t>(ms.count())));
  return std::move(*r);
}

Answer get_queries(api::Context&, const Id& id) { return answered(d1::saved_list_job(id.value)); }

Answer put_query(api::Context&, const Id& id, const QueryPutBody& body) {
  return answered(d1::saved_put_job(id.value, body));
}

Answer delete_query(api::Context& cx, const Id& id, const QueryIdQuery& q) {
  // The id in the query string wins, and the body is read only without one. A body that does not
  // parse, is no object or has an id that is not a string counts as giving none, and so ends in
  // the 400 below.
  std::optional<std::string> which = q.id;
  if (!which)
    if (auto body = json::parse(cx.request().body); body && body->is_object())
      if (const json::Value* v = body->find("id"); v && v->is_string()) which = v->as_string();
  if (!which) return std::unexpected(api::Failure(cloudflare::json_error(400, "id is required")));
  return answered(d1::saved_delete_job(id.value, *which));
}

Answer get_tables(api::Context&, const Id& id) { return answered(d1::tables_job(id.value)); }

Answer get_rows(api::Context&, const Id& id, const Table& table, const RowsQuery& q) {
  // PageAsk is filled by position, so this order must stay that of its fields.
  return answered(d1::rows_job(id.value, table.value, d1::PageAsk{q.limit, q.offset, q.sort, q.dir, q.filter}));
}

// One schema change: its statement checked against the live schema, then run.
Answer post_ddl(api::Context& cx, const Id& id) {
  // The handler takes the raw body and leaves its parsing to read_ddl_action, whose message
  // becomes the 400 text.
  auto action = read_ddl_action(cx.request().body);
  if (!action) return std::unexpected(api::Failure(cloudflare::json_error(400, action.error().message)));
  return answered(d1::ddl_job(id.value, *action));
}

Result<http::Response, api::Failure> export_table(api::Context&, const Id& id, const Table& table, const ExportQuery& q) {
  // A missing format means csv; a format that is given must match exactly, so "CSV" is refused.
  const std::string format = q.format.value_or("csv");
  if (format != "csv" && format != "json")
    return std::unexpected(api::Failure(cloudflare::json_error(400, "format must be csv or json")));
  auto file = d1::export_job(id.value, table.value, format);
  if (!file) return std::unexpected(api::Failure(std::move(file.error())));
  // The reply is the file itself, not JSON, which is why this handler returns a Response. The job
  // supplies the content type, while the table name and format make the download's name.
  http::Response r = http::Response::text(200, std::move(file->bytes), file->content_type);
  r.headers.set("Content-Disposition", d1::content_disposition(table.value, format == "json" ? "json" : "csv"));
  return r;
}

Answer post_row(api::Context&, const Id& id, const Table& table, const RowInsertBody& body) {
  return answered(d1::insert_job(id.value, table.value, body));
}

Answer update_row(api::Context&, const Id& id, const Table& table, const RowUpdateBody& body) {
  return answered(d1::update_job(id.value, table.value, body));
}

Answer delete_rows(api::Context&, const Id& id, const Table& table, const RowsDeleteBody& body) {
  return answered(d1::delete_job(id.value, table.value, body));
}

// The :id and :table segments must keep the names that Id and Table are declared with. The three
// saved-query handlers share one path and are told apart by method alone.
void router(api::Routes& routes) {
  routes.post("/api/cloud/d1/:id/query", &post_query);
  routes.get("/api/cloud/d1/:id/queries", &get_queries);
  routes.put("/api/cloud/d1/:id/queries", &put_query);
  routes.del("/api/cloud/d1/:id/queries", &delete_query);
  routes.get("/api/cloud/d1/:id/tables", &get_tables);
  routes.get("/api/cloud/d1/:id/tables/:table/rows", &get_rows);
  routes.get("/api/cloud/d1/:id/export/:table", &export_table);
  routes.post("/api/cloud/d1/:id/ddl", &post_ddl);
  routes.post("/api/cloud/d1/:id/tables/:table/rows", &post_row);
  routes.post("/api/cloud/d1/:id/tables/:table/rows/update", &update_row);
  routes.post("/api/cloud/d1/:id/tables/:table/rows/delete", &delete_rows);
}

}  // namespace rez::cloudflare_d1
