/*
 * Answers the format query through an installed explainer; until set_explainer has run, requests
 * get a 500.
 */
#include "control/doc_format/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/doc_format/queries.hpp"
#include "control/state/state.hpp"

namespace rez::doc_format {

namespace {

Explainer& explainer_slot() {
  static Explainer e;
  return e;
}

// Empty counts as absent. The view points into the query's string, which must outlive it.
std::optional<std::string_view> given(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string_view(*v);
}

Result<json::Value, api::Failure> get_route(api::Context& cx, const DocFormatQuery& q) {
  const Explainer& explain = explainer_slot();
  if (!explain) return std::unexpected(api::error_body(500, "the document format is not served by this program"));
  auto answer = explain(cx.state().root, given(q.projectId), given(q.roleId));
  // No status is given, so the sentence decides: "no such role: x" becomes 404, other texts 400.
  if (!answer) return std::unexpected(api::error_body(std::move(answer.error().message)));
  return std::move(*answer);
}

}  // namespace

void set_explainer(Explainer explainer) { explainer_slot() = std::move(explainer); }

void router(api::Routes& routes) { routes.get("/api/doc-format", &get_route); }

}  // namespace rez::doc_format
