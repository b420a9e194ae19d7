/*
 * Serves the session search over HTTP: `router` binds the path to `search`, which runs the query
 * against the projects root held in the server's state.
 */
#include "seats/session_search/routes.hpp"

#include "seats/session_search/search.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "control/errors/errors.hpp"

namespace rez::session_search {
namespace {

api::Failure error_reply(std::uint16_t status, std::string message) {
  return api::error_body(status, std::move(message));
}

Result<json::Value, api::Failure> search(api::Context& cx, const SessionSearchQuery& q) {
  auto r = run_search(q, cx.state().root);
  // A refused query, such as one without a searchable word, becomes a 400 carrying the search's
  // own message.
  if (!r) return std::unexpected(error_reply(400, r.error()));
  return std::move(*r);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/agent-sessions/search", &search); }

}  // namespace rez::session_search
