#pragma once
// The error bodies of the graph node and link routes:
// {"error": {"code", "message"}}.
#include <cstdint>
#include <string>
#include <string_view>

#include "control/errors/errors.hpp"
#include "kg/zavava_client/zavava_client.hpp"

namespace rez::graph_api {

// {"error": {"code", "message"}} under the status: the owned and the
// borrowed sentence give the same body.
inline api::Refusal error_reply(std::uint16_t status, std::string code, std::string message) {
  return api::coded_refusal(status, std::move(code), std::move(message));
}
inline api::Refusal error_reply_text(std::uint16_t status, std::string code, std::string_view message) {
  return api::coded_refusal(status, std::move(code), std::string(message));
}

// A text from opening a project's graph: "the graph daemon failed: …" 500
// "internal" (the rest), "the graph daemon is not running: …" 503
// "zavava_unavailable", "no such"/"not found"/"unknown project" 404
// "unknown_project", else 400 "bad_request".
api::Failure classify_error_text(std::string text);
// A failed service call: its code and message, its status when it lies in
// 100..999, else 502.
api::Failure forward_service_error(const zavava_client::CallError& e);

}  // namespace rez::graph_api
