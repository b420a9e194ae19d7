#include "terminals/terminals/file_routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "terminals/printed_paths/printed_paths.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminals/reads.hpp"

namespace rez::terminals {

const json::Record<ResolveBody>& ResolveBody::json_record() {
  static const auto r = json::record<ResolveBody>("ResolveBody", json::field("paths", &ResolveBody::paths));
  return r;
}
const json::Record<ReadFileBody>& ReadFileBody::json_record() {
  static const auto r = json::record<ReadFileBody>("ReadFileBody", json::field("path", &ReadFileBody::path).defaulted());
  return r;
}
const json::Record<ReadBlobBody>& ReadBlobBody::json_record() {
  static const auto r = json::record<ReadBlobBody>("ReadBlobBody", json::field("path", &ReadBlobBody::path).defaulted(),
                                                   json::field("max", &ReadBlobBody::max).defaulted());
  return r;
}

namespace {

// The terminal named by the path, as a session id only: no labels, no
// positions. The reads take "_" for a caller without a terminal.
std::optional<api::ApiError> check_terminal(const std::string& id, bool underscore_ok) {
  if (underscore_ok && id == "_") return std::nullopt;
  if (!pty::terminal_info(id)) return api::ApiError{404, "no such terminal: " + id};
  return std::nullopt;
}

// Refusals go out as {"error": sentence}.
http::Response answer_file_routes(Result<json::Value, api::ApiError> r) {
  if (!r) return api::error_response(r.error());
  return http::Response::json_text(200, json::write(*r));
}

http::Response resolve_paths(api::Context& cx, ResolveBody body, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  if (auto e = check_terminal(id, false)) return api::error_response(*e);
  json::Array out;
  for (const auto& r : resolve_printed_paths(id, body.paths)) out.push_back(r ? resolved_json(*r) : json::Value(nullptr));
  json::Object o;
  o.push_back("resolved", json::Value(std::move(out)));
  return answer_file_routes(json::Value(std::move(o)));
}

http::Response read_file_route(api::Context& cx, ReadFileBody body, const api::Param<"id">& path_id) {
  if (auto e = check_terminal(path_id.value, true)) return api::error_response(*e);
  return answer_file_routes(read_file(body.path));
}

http::Response read_blob_route(api::Context& cx, ReadBlobBody body, const api::Param<"id">& path_id) {
  if (auto e = check_terminal(path_id.value, true)) return api::error_response(*e);
  return answer_file_routes(read_blob(body.path, body.max));
}

}  // namespace

void file_link_routes(api::Routes& routes) {
  routes.post("/api/terminals/:id/resolve-paths", &resolve_paths);
  routes.post("/api/terminals/:id/read-file", &read_file_route);
  routes.post("/api/terminals/:id/read-blob", &read_blob_route);
}

}  // namespace rez::terminals

REZ_JSON_RECORD(rez::terminals::ResolveBody);
REZ_JSON_RECORD(rez::terminals::ReadFileBody);
REZ_JSON_RECORD(rez::terminals::ReadBlobBody);
