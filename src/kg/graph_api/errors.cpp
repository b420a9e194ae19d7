/*
 * Turns failure texts and failed service calls into the status and JSON error body that the graph
 * routes answer with.
 */
#include "kg/graph_api/errors.hpp"

#include <string_view>

namespace rez::graph_api {

api::Failure classify_error_text(std::string text) {
  constexpr std::string_view failed = "the graph daemon failed: ";
  constexpr std::string_view down = "the graph daemon is not running: ";
  std::string_view t(text);
  // t views text, so the rest after the prefix is copied, not moved.
  if (t.starts_with(failed)) return error_reply_text(500, "internal", t.substr(failed.size()));
  if (t.starts_with(down)) return error_reply(503, "zavava_unavailable", std::move(text));
  // Searched anywhere in the text, so the two prefixes have to be tested first: a daemon failure
  // saying "not found" stays a 500.
  if (t.find("no such") != std::string_view::npos || t.find("not found") != std::string_view::npos ||
      t.find("unknown project") != std::string_view::npos)
    return error_reply(404, "unknown_project", std::move(text));
  return error_reply(400, "bad_request", std::move(text));
}

api::Failure forward_service_error(const zavava_client::CallError& e) {
  std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 502;
  return error_reply(status, e.code, e.message);
}

}  // namespace rez::graph_api
