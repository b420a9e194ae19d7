#pragma once
// GraphQL over the database store: a request is handed to pg_graphql's
// `graphql.resolve` inside a short transaction of its own (a 5 s statement
// limit, the `rez` schema first on the search path, read-only unless writes
// are allowed).
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::db {
class CachedClient;
}

namespace rez::graphql {

struct Request {
  std::string query;
  std::optional<json::Value> variables;  // none is sent as {}
  std::optional<std::string> operation_name;
};

// Runs the request on the connection and answers the JSON value
// `graphql.resolve` gives. A failure is rolled back and named by the step
// that failed; a statement stopped by the time limit is "query timed out
// after 5s"; any other failure of the resolve statement is the database's
// message with its detail in parentheses.
Result<json::Value> resolve(db::CachedClient& conn, const Request& request, bool allow_writes);

// `resolve` on a connection of the shared pool. The outer failure: the
// database could not be reached at all (no database connected, the refusal
// while it is being moved, the workers' and the pool's own sentences); the
// inner one: the request reached the database and failed there.
Result<Result<json::Value>> execute_pooled(const Request& request, bool allow_writes);

}  // namespace rez::graphql
