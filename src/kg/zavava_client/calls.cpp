/*
 * Builds request targets under /v1/projects for graph queries, neighbour reads and project
 * operations, and sends them through exchange. query and neighbours check the project id first and
 * return a failure as the record error_record shapes; post_json runs that record through
 * error_text and returns text. error_record therefore comes before error_text, which recognises
 * the message it writes.
 */
#include "base/text/percent.hpp"
#include "kg/zavava_client/calls.hpp"

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::zavava_client {

std::optional<Service> service_for(const std::filesystem::path& root) {
  if (env::switched_off("DOZ_IRODAZ")) return std::nullopt;
  auto found = find_service(root);
  // exchange then uses the port and token just found for the call's first try.
  if (found) found->one_call = true;
  return found;
}

CallError error_record(CallError e) {
  // Status and code must both match: 403 "locked" passes unchanged, 403 "forbidden_refused"
  // becomes a 503.
  if ((e.status == 401 || e.status == 403) && (e.code == "unauthorized" || e.code.ends_with("_refused")))
    return CallError{"zavava_unavailable", 503, "the daemon refused this app's token (" + e.message + ")"};
  return e;
}

std::string error_text(const CallError& e) {
  if (e.code == "zavava_unavailable") {
    // Matches the opening words error_record writes, so the two literals must change together; the
    // daemon's own words in parentheses are dropped here.
    if (e.message.starts_with("the daemon refused this app's token"))
      return "the graph daemon is not running: it refused this app's token";
    return "the graph daemon is not running: " + e.message;
  }
  // Reached by a 401 or 403 that error_record left alone, such as 403 "forbidden".
  if (e.status == 401 || e.status == 403) return "the graph daemon is not running: it refused this app's token";
  if (e.status == 400 || e.status == 404) return e.message;
  return "the graph daemon failed: " + e.message;
}

std::string percent_encode(std::string_view s) {
  return text::percent_encode(s);
}

Result<json::Value, CallError> query(const Service& s, std::string_view project, const json::Value& body) {
  if (auto bad = check_project(project)) return fail_with(std::move(*bad));
  auto got = exchange(s, "POST", "/v1/projects/" + std::string(project) + "/graph/query", json::write(body));
  if (!got) return fail_with(error_record(std::move(got.error())));
  return got;
}

Result<json::Value, CallError> neighbours(const Service& s, std::string_view project, std::string_view node_id,
                                          const std::optional<std::string>& dir, const std::vector<std::string>& rels,
                                          std::optional<std::uint64_t> limit) {
  if (auto bad = check_project(project)) return fail_with(std::move(*bad));
  std::vector<std::string> parts;
  if (dir) parts.push_back("dir=" + percent_encode(*dir));
  // Joined before encoding, so the comma is escaped too: calls and imports give
  // rel=calls%2Cimports.
  if (!rels.empty()) parts.push_back("rel=" + percent_encode(text::join(rels, ",")));
  if (limit) parts.push_back("limit=" + std::to_string(*limit));
  std::string target = "/v1/projects/" + std::string(project) + "/nodes/" + percent_encode(node_id) + "/neighbours";
  if (!parts.empty()) target += "?" + text::join(parts, "&");
  auto got = exchange(s, "GET", target, std::nullopt);
  if (!got) return fail_with(error_record(std::move(got.error())));
  return got;
}

Result<json::Value> post_json(const Service& s, std::string_view project, std::string_view operation,
                              const json::Value& body) {
  // The operation goes in unencoded, so "kg/subgraph" stays two path segments.
  auto got = exchange(s, "POST", "/v1/projects/" + std::string(project) + "/" + std::string(operation),
                      json::write(body));
  if (!got) return fail(error_text(error_record(std::move(got.error()))));
  return std::move(*got);
}

}  // namespace rez::zavava_client
