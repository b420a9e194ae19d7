#pragma once
// The GraphQL playground routes: POST /api/graphql, GET /api/graphql/status,
// PUT /api/graphql/settings.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
struct Refusal;
}
namespace rez::graphql {
void router(api::Routes& routes);
// The reply to a request that reached the database: its JSON answer as it
// is, or, for a statement that failed, {"errors": [{"message": sentence}]}
// with every known vault value in the sentence replaced by "[vault:redacted]".
json::Value answer_or_errors(Result<json::Value> answered);
}

// The GraphQL route's error body under the status: {"error": message}, the
// message with every vault value it holds that is currently known replaced
// by "[vault:redacted]"; the owned and the borrowed message give the same.
namespace rez::json_error {
api::Refusal graphql_response(std::uint16_t status, std::string message);
api::Refusal graphql_response_text(std::uint16_t status, std::string_view message);
}  // namespace rez::json_error
