// GET /api/projects/:id/c/:col (with its entity tag), …/c/:col/:rid and
// …/c/:col/export.
#include <string>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/answers/answers.hpp"
#include "project/collection_tags/collection_tags.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/route_handlers.hpp"

namespace rez::project {

namespace {

// Failures in all three handlers leave through here, so status and body of a refusal are decided
// in one place. The error is taken by value and moved on, which is why callers pass it with
// std::move.
http::Response refused_routes_records(api::RecordError e) { return api::error_response(api::store_error_response(std::move(e))); }

}  // namespace

namespace collection_routes {

http::Response list_route_routes_records(api::Context& cx, const collections::CollectionListQuery& q, const api::Project& p,
                                         const api::Param<"col">& path_col) {
  const std::string col = path_col.value;
  const std::string_view query = cx.request().query;
  // A scope list first turns a never-seeded project's scoping.md into its
  // card, so the list (and its tag) already shows it.
  if (col == "scope")
    if (auto seeded = planning::seed_scope(cx.state().root, p.id); !seeded)
      return refused_routes_records(collections::store_error(std::move(seeded.error())));
  // The tag is taken before the list is read. If a write lands between the two, newer records go
  // out under the older tag and the client's next conditional request fetches again; the other
  // order could leave old records under a new tag. An empty query is passed as nullopt, not as an
  // empty string.
  const std::string tag = api::collection_read_tag(cx.state().root, p.id, col,
                                                   query.empty() ? std::nullopt : std::optional(query));
  // A match leaves before the list is read, so an unchanged list costs only its tag.
  if (answers::matches(cx.request().headers, tag)) return answers::not_modified(tag);
  auto out = collections::list_query_text(cx.state().root, p.id, col, collections::list_params(q));
  if (!out) return refused_routes_records(std::move(out.error()));
  return answers::json_with_etag(tag, std::move(*out));
}

http::Response record_route(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col,
                            const api::Param<"rid">& path_rid) {
  auto rec = collections::get(cx.state().root, p.id, path_col.value, path_rid.value);
  if (!rec) return refused_routes_records(std::move(rec.error()));
  // The record is wrapped in an object whose only member is "record".
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"record", std::move(*rec)}})));
}

http::Response export_route(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col) {
  // The fragment's own value is the whole body, written without a further wrapper.
  auto out = collections::export_fragment(cx.state().root, p.id, path_col.value);
  if (!out) return refused_routes_records(std::move(out.error()));
  return http::Response::json_text(200, json::write(*out));
}

}  // namespace collection_routes

}  // namespace rez::project
