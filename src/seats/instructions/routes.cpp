/*
 * Serves the instructions text over HTTP. The GET handler returns the current text with its hash,
 * and the POST handler passes the body to write and turns each of its three outcomes into an
 * answer. The router binds both to one path; the handlers share no state except the file below the
 * root.
 */
#include "seats/instructions/routes.hpp"

#include <optional>
#include <string>

#include "seats/instructions/instructions.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"

namespace rez::instructions {

namespace {

// Without ifHash the write is unconditional. The content has no such default: a body that lacks it
// never reaches the handler.
struct InstructionsBody {
  std::string content;
  std::optional<std::string> ifHash;
  static const json::Record<InstructionsBody>& json_record() {
    static const auto r =
        json::record<InstructionsBody>("InstructionsBody", json::field("content", &InstructionsBody::content),
                                       json::field("ifHash", &InstructionsBody::ifHash));
    return r;
  }
};

struct WrittenAnswer {
  bool ok = true;
  std::string hash;
  static const json::Record<WrittenAnswer>& json_record() {
    static const auto r = json::record<WrittenAnswer>("InstructionsWritten", json::field("ok", &WrittenAnswer::ok),
                                                      json::field("hash", &WrittenAnswer::hash));
    return r;
  }
};

// Hash and content travel together, so the client can merge onto this content and send this hash
// as its next ifHash without another GET.
struct StaleAnswer {
  std::string error;
  std::string hash;
  std::string content;
  static const json::Record<StaleAnswer>& json_record() {
    static const auto r = json::record<StaleAnswer>("InstructionsStale", json::field("error", &StaleAnswer::error),
                                                    json::field("hash", &StaleAnswer::hash),
                                                    json::field("content", &StaleAnswer::content));
    return r;
  }
};

Current get_route(api::Context& cx) { return read(cx.state().root); }

http::Response post_route(api::Context& cx, const InstructionsBody& body) {
  auto written = write(cx.state().root, body.content, body.ifHash);
  // Tried before the success case: get_if gives null for the other alternatives, so each outcome
  // is handled once.
  if (auto* stale = std::get_if<Stale>(&written))
    return http::Response::json_text(
        409, json::to_json(
                 StaleAnswer{"the instructions changed since you read them — merge onto the current content and retry",
                             std::move(stale->current.hash), std::move(stale->current.content)}));
  if (auto* failed = std::get_if<Failed>(&written))
    return api::error_response(api::from_text(std::move(failed->sentence)));
  // Only the string alternative is left after the two checks above, so std::get cannot throw here.
  return http::Response::json_text(200, json::to_json(WrittenAnswer{true, std::get<std::string>(written)}));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/instructions", &get_route);
  routes.post("/api/instructions", &post_route);
}

}  // namespace rez::instructions
