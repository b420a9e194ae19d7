/*
 * Answers the handbook's HTTP requests by checking the few things the store does not, then handing
 * over to the store functions and shaping their result. A handler gets its request already parsed
 * into a record, takes the folder from seeded_dir(), calls one store operation and passes a
 * failure through refused(). Handlers that return Reply give only a JSON value, while those that
 * return Whole build the response themselves because they need their own status or headers.
 */
#include "local/handbook/routes.hpp"

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "local/handbook/handbook.hpp"
#include "local/handbook/records.hpp"

namespace rez::handbook {

namespace {

using Reply = Result<json::Value, api::Failure>;
using Whole = Result<http::Response, api::Failure>;

// Keeps the store's status and JSON body as they are, so extra members such as the current hash of
// a 409 reach the client.
api::Failure refused(HandbookError e) { return api::Refusal{e.status, std::move(e.body)}; }

// The folder, once the start's seed has brought it in step.
fs::path seeded_dir() {
  // Returns at once when no seed is pending. After 30 seconds the request goes on with the folder
  // as it then stands rather than failing.
  wait_for_seed(std::chrono::seconds(30));
  return dir();
}

Reply index_route(api::Context&, const IndexQuery& q) { return index(seeded_dir(), q.status); }

Reply search_route(api::Context&, const SearchQuery& q) {
  // Trimmed first, so a query of spaces alone is refused like a missing one.
  const std::string query = q.q ? std::string(text::trim(*q.q)) : std::string();
  if (query.empty()) return std::unexpected(api::error_body(400, "q is required"));
  // No limit gives 20, 0 is raised to 1, and other values pass unchanged: 5 stays 5.
  const std::size_t limit = !q.limit ? 20 : *q.limit == 0 ? 1 : static_cast<std::size_t>(*q.limit);
  json::Object o;
  o.push_back("hits", search(seeded_dir(), text::to_lower(query), q.status, q.group, limit));
  return json::Value(std::move(o));
}

Reply get_entry_route(api::Context&, const EntryQuery& q) {
  // The record allows a missing id, so it must be tested before *q.id is read.
  if (!q.id || q.id->empty()) return std::unexpected(api::error_body(400, "id is required"));
  auto e = read_entry(seeded_dir(), *q.id);
  if (!e) return std::unexpected(refused(std::move(e.error())));
  return std::move(*e);
}

// New pages are Markdown: the document format's MDX choice is not read here.
Whole create_entry_route(api::Context&, const EntryWrite& b) {
  auto e = create_entry(seeded_dir(), b, "md");
  if (!e) return std::unexpected(refused(std::move(e.error())));
  return http::Response::json_text(201, json::write(*e));
}

Reply update_entry_route(api::Context&, const EntryWrite& b) {
  auto e = update_entry(seeded_dir(), b);
  if (!e) return std::unexpected(refused(std::move(e.error())));
  return std::move(*e);
}

Reply delete_entry_route(api::Context&, const EntryQuery& q) {
  if (!q.id || q.id->empty()) return std::unexpected(api::error_body(400, "id is required"));
  // Only failure matters here; the value on success is always true.
  auto d = delete_entry(seeded_dir(), *q.id);
  if (!d) return std::unexpected(refused(std::move(d.error())));
  json::Object o;
  o.push_back("ok", true);
  return json::Value(std::move(o));
}

Reply reset_entry_route(api::Context&, const ResetBody& b) {
  // An empty id needs no test of its own: parse_id refuses it with a 400.
  auto e = reset_entry(seeded_dir(), b.id);
  if (!e) return std::unexpected(refused(std::move(e.error())));
  return std::move(*e);
}

Whole asset_route(api::Context&, const AssetQuery& q) {
  if (!q.path || q.path->empty()) return std::unexpected(api::error_body(400, "path is required"));
  auto a = read_asset(seeded_dir(), *q.path);
  if (!a) return std::unexpected(refused(std::move(a.error())));
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", a->content_type);
  // Browsers must keep to the declared type instead of guessing one from the bytes.
  r.headers.set("x-content-type-options", "nosniff");
  // An asset opened directly as a page runs no scripts and loads nothing; only inline styles still
  // apply, which an SVG may carry.
  r.headers.set("content-security-policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  r.body = std::move(a->bytes);
  return r;
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/handbook", &index_route);
  routes.get("/api/handbook/search", &search_route);
  routes.get("/api/handbook/entry", &get_entry_route);
  routes.post("/api/handbook/entry", &create_entry_route);
  routes.put("/api/handbook/entry", &update_entry_route);
  routes.del("/api/handbook/entry", &delete_entry_route);
  routes.post("/api/handbook/reset", &reset_entry_route);
  routes.get("/api/handbook/asset", &asset_route);
}

}  // namespace rez::handbook
