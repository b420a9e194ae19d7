#include "storedb/graphql/graphql.hpp"

#include <optional>

#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::graphql {

namespace {

// The statements of one request, in order; the read-only one only when
// writes are not allowed.
constexpr const char* kBegin = "begin";
constexpr const char* kPrepareSession = "set local statement_timeout = '5s'; set local search_path = rez, public;";
constexpr const char* kReadOnly = "set transaction read only";
constexpr const char* kResolve = "select graphql.resolve($1, $2::jsonb, $3)";
constexpr const char* kCommit = "commit";

// SQLSTATE query_canceled: what the server answers when statement_timeout
// stops a statement.
constexpr const char* kQueryCanceled = "57014";

// Ends the transaction after a failure; when even that fails the pool sees a
// connection that is not idle and closes it instead of reusing it.
Error abandon(db::CachedClient& conn, std::string text) {
  (void)conn.batch("rollback");
  return Error{std::move(text)};
}

}  // namespace

Result<json::Value> resolve(db::CachedClient& conn, const Request& request, bool allow_writes) {
  if (auto ok = conn.batch(kBegin); !ok) return fail("could not start a transaction: " + db::error_text(ok.error()));
  if (!allow_writes)
    if (auto ok = conn.batch(kReadOnly); !ok)
      return std::unexpected(abandon(conn, "could not set the transaction read-only: " + db::error_text(ok.error())));
  if (auto ok = conn.batch(kPrepareSession); !ok)
    return std::unexpected(abandon(conn, "could not prepare the session: " + db::error_text(ok.error())));
  const json::Value variables = request.variables ? *request.variables : json::Value(json::Object{});
  auto rows = conn.query(kResolve, {db::Param::text(request.query), db::Param::json(variables),
                                    request.operation_name ? db::Param::text(*request.operation_name)
                                                           : db::Param::null()});
  if (!rows) {
    if (rows.error().server && rows.error().sqlstate == kQueryCanceled)
      return std::unexpected(abandon(conn, "query timed out after 5s"));
    return std::unexpected(abandon(conn, db::error_text(rows.error())));
  }
  if (rows->size() != 1)
    return std::unexpected(
        abandon(conn, "graphql.resolve answered " + std::to_string(rows->size()) + " rows where one was expected"));
  auto value = rows->opt_json(0, 0);
  if (!value) return std::unexpected(abandon(conn, value.error().message));
  if (auto ok = conn.batch(kCommit); !ok)
    return std::unexpected(abandon(conn, "could not commit: " + db::error_text(ok.error())));
  return value->value_or(json::Value());
}

Result<Result<json::Value>> execute_pooled(const Request& request, bool allow_writes) {
  std::optional<Result<json::Value>> answered;
  Status reached = db::run_guarded([&](db::CachedClient& c) { answered.emplace(resolve(c, request, allow_writes)); });
  if (!reached) return std::unexpected(reached.error());
  return std::move(*answered);
}

}  // namespace rez::graphql
