/*
 * Turns log requests into calls on the log service and its results into JSON replies. The router
 * binds thin wrappers that hand each exported handler only the parts of the request it needs, so
 * the handlers also run without a Context. A query or body that cannot be read is answered before
 * the service searches or records, and exceptions from a search or a clear become 500 replies
 * here.
 */
#include "control/logs/routes.hpp"

#include "base/fault/fault.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/errors/errors.hpp"
#include "control/api/adapter.hpp"
#include "service/logs/query.hpp"

namespace rez::logs {

namespace {

http::Response refused(http::StatusCode status, std::string sentence) {
  return api::error_reply(status, std::move(sentence));
}

}  // namespace

http::Response get_logs(const LogsQuery& q) {
  // The text members become a filter first, so a limit such as "ten" ends as a 400 and no search
  // runs.
  auto f = filter_of(q);
  if (!f) return refused(400, std::move(f.error()));
  try {
    Found found = query(*f);
    json::Array rows;
    rows.reserve(found.rows.size());
    for (const auto& r : found.rows) rows.push_back(json::to_value(r));
    json::Object o;
    o.push_back("entries", std::move(rows));
    // The total is the search's own figure, not the number of rows in entries.
    o.push_back("total", static_cast<unsigned long long>(found.total));
    o.push_back("dir", log_dir().string());
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  } catch (...) {
    return refused(500, fault::caught("log search"));
  }
}

http::Response post_logs(std::optional<std::string_view> content_type, std::string_view body) {
  auto read = json::read_body<PostBody>(content_type, body);
  // The body reader chooses both status and text, for instance 415 without a content type, and its
  // sentence goes out as it stands, not wrapped in an error object.
  if (!read) return http::Response::text(read.error().status, read.error().text, std::string(json::kFailureContentType));
  Posted posted = post(*read);
  if (posted.refusal) return refused(400, std::move(*posted.refusal));
  json::Object o;
  o.push_back("accepted", static_cast<unsigned long long>(posted.accepted));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

http::Response delete_logs() {
  try {
    clear();
  } catch (...) {
    return refused(500, fault::caught("log clear"));
  }
  return http::Response::json_text(200, R"({"ok":true})");
}

namespace {

http::Response get_route(api::Context&, const LogsQuery& q) { return get_logs(q); }
http::Response post_route(api::Context& cx) {
  return post_logs(cx.request().headers.get("content-type"), cx.request().body);
}
http::Response delete_route(api::Context&) { return delete_logs(); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/logs", &get_route);
  routes.post("/api/logs", &post_route);
  routes.del("/api/logs", &delete_route);
}

}  // namespace rez::logs
