#include "seats/session_search/routes.hpp"

#include "seats/session_search/search.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "terminals/terminals/query.hpp"

namespace rez::session_search {
namespace {

api::Failure error_reply(std::uint16_t status, std::string message) {
  return api::Failure(api::Refusal{status, json::Object{{"error", std::move(message)}}});
}

Result<json::Value, api::Failure> search(api::Context& cx) {
  auto f = api::query_fields(cx.request().query, {"q", "projectId", "limit", "budgetMs"});
  if (!f) return std::unexpected(api::Failure(std::move(f.error())));
  Query q;
  q.q = (*f)[0];
  q.project_id = (*f)[1];
  for (std::size_t i : {std::size_t{2}, std::size_t{3}})
    if (const auto& raw = (*f)[i]) {
      auto n = terminals::query_u64(*raw);
      if (!n) return std::unexpected(api::Failure(api::ApiError{400, "Failed to deserialize query string: " + n.error()}));
      (i == 2 ? q.limit : q.budget_ms) = *n;
    }
  auto r = run_search(q, cx.state().root);
  if (!r) return std::unexpected(error_reply(400, r.error()));
  return std::move(*r);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/agent-sessions/search", &search); }

}  // namespace rez::session_search
