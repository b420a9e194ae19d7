#pragma once
// The error bodies of the graph node and link routes:
// {"error": {"code", "message"}}.
#include <string>

#include "control/errors/errors.hpp"
#include "kg/zavava_client/zavava_client.hpp"

namespace rez::graph_api {

// A text from opening a project's graph: "the graph daemon failed: …" 500
// "internal" (the rest), "the graph daemon is not running: …" 503
// "zavava_unavailable", "no such"/"not found"/"unknown project" 404
// "unknown_project", else 400 "bad_request".
api::Failure classify_error_text(std::string text);
// A failed service call: its code and message, its status when it lies in
// 100..999, else 502.
api::Failure forward_service_error(const zavava_client::CallError& e);

}  // namespace rez::graph_api
