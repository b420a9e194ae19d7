#pragma once
// The error replies of the knowledge-graph routes: the text under "error",
// with the graph service's two failures as coded objects.
#include <cstdint>
#include <string>

#include "control/errors/errors.hpp"

namespace rez::kg_api {

// {"error": {"code", "message"}} with the status.
api::Failure error_coded(std::uint16_t status, std::string code, std::string message);
// {"error": text} with the status.
api::Failure error_reply(std::uint16_t status, std::string text);
// "the graph daemon failed: …" 500 {code "internal"}, "the graph daemon is
// not running: …" 503 {code "zavava_unavailable"}, a text holding "no such"
// 404, anything else 400.
api::Failure error_reply_for(std::string text);

}  // namespace rez::kg_api
