#pragma once
// The log's route, /api/logs: GET searches the log, POST records rows from
// the producers outside the service, DELETE clears it. Refusals answer 400
// {"error": sentence}; a search or clear that fails answers 500 with its
// text.
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "service/logs/query.hpp"

namespace rez::api {
class Routes;
}

namespace rez::logs {

// The query comes decoded by the router (a key given twice is its 400);
// `limit` and `since` are read here: "limit must be a number" is a 400.
http::Response get_logs(const LogsQuery& q);
http::Response post_logs(std::optional<std::string_view> content_type, std::string_view body);
http::Response delete_logs();

// Binds GET, POST and DELETE /api/logs.
void router(api::Routes& routes);

}  // namespace rez::logs
