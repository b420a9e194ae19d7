#pragma once
// The log's route, /api/logs: GET searches the log, POST records rows from
// the producers outside the service, DELETE clears it. Refusals answer 400
// {"error": sentence}; a search or clear that fails answers 500 with its
// text.
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::api {
class Routes;
}

namespace rez::logs {

// raw_query: the query text after "?" as sent. A key given twice, or a
// value that is not text, is the router's 400 rejection of the query.
http::Response get_logs(std::string_view raw_query);
http::Response post_logs(std::optional<std::string_view> content_type, std::string_view body);
http::Response delete_logs();

// Binds GET, POST and DELETE /api/logs.
void router(api::Routes& routes);

}  // namespace rez::logs
