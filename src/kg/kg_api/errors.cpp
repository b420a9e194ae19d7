/*
 * Builds the error replies of the routes, and picks status and body shape for a bare message from
 * its wording.
 */
#include "kg/kg_api/errors.hpp"

#include <string_view>

namespace rez::kg_api {

api::Failure error_coded(std::uint16_t status, std::string code, std::string message) {
  return api::coded_refusal(status, std::move(code), std::move(message));
}

api::Failure error_reply(std::uint16_t status, std::string text) {
  return api::error_body(status, std::move(text));
}

api::Failure error_reply_for(std::string text) {
  // Both prefixes end in a space, so a text that stops at the colon matches neither. They are
  // tested before "no such", so a daemon failure quoting those words stays a 500.
  constexpr std::string_view failed = "the graph daemon failed: ";
  constexpr std::string_view down = "the graph daemon is not running: ";
  std::string_view t(text);
  if (t.starts_with(failed)) return error_coded(500, "internal", std::string(t.substr(failed.size())));
  if (t.starts_with(down)) return error_coded(503, "zavava_unavailable", std::move(text));
  if (t.find("no such") != std::string_view::npos) return error_reply(404, std::move(text));
  return error_reply(400, std::move(text));
}

}  // namespace rez::kg_api
