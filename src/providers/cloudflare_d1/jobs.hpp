#pragma once
// The work behind each of the D1 browser's routes, one job a route. Every
// job opens the same way: the account's credentials (412 without them),
// the database looked up in the account's list (404 "no such D1 database:
// <id>"), then a client of the account (the saved-query jobs send no SQL
// and make none). A job stops at its first error and answers it.
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare_d1/bodies.hpp"
#include "providers/cloudflare_d1/browse.hpp"

namespace rez::d1 {

using JobAnswer = Result<json::Value, cloudflare::ErrorAnswer>;

// {tables: [...]}
JobAnswer tables_job(const std::string& db);
// {columns, rows, total, pk, rowid}
JobAnswer rows_job(const std::string& db, const std::string& table, const PageAsk& ask);
// {row}: the inserted row (null when D1 gave none) or the changed one; a
// `row`, `key` or `set` that is not an object is 400 "<name> must be a JSON
// object" before anything else.
JobAnswer insert_job(const std::string& db, const std::string& table, const cloudflare_d1::RowInsertBody& body);
JobAnswer update_job(const std::string& db, const std::string& table, const cloudflare_d1::RowUpdateBody& body);
// {deleted}
JobAnswer delete_job(const std::string& db, const std::string& table, const cloudflare_d1::RowsDeleteBody& body);
// {statements}: one {columns, rows, meta} per statement, each its own call;
// 400 with `statement` (its index) for a refused or failed statement.
JobAnswer query_job(const std::string& db, const cloudflare_d1::QueryBody& body);
// {sql}: the one statement the action (as read_ddl_action gives it) made.
JobAnswer ddl_job(const std::string& db, const json::Value& action);
// The table's file, "csv" or "json".
Result<Exported, cloudflare::ErrorAnswer> export_job(const std::string& db, const std::string& table,
                                                     const std::string& format);
// The database's saved queries, after the change for a put or a removal.
JobAnswer saved_list_job(const std::string& db);
JobAnswer saved_put_job(const std::string& db, const cloudflare_d1::QueryPutBody& body);
JobAnswer saved_delete_job(const std::string& db, const std::string& id);

}  // namespace rez::d1
