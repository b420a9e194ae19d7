// GET and POST /api/projects/:id/acceptance: the derived checklist with its
// counts, and one item's verdict recorded or cleared.
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/acceptance/acceptance.hpp"

namespace rez::acceptance {

namespace {


// The POST body as it is parsed. Its record is built once, on first use, and shared by later
// requests.
struct AcceptanceRequest {
  std::string id;
  std::string verdict;
  std::optional<std::string> note;
  static const json::Record<AcceptanceRequest>& json_record() {
    using R = AcceptanceRequest;
    static const auto r = json::record<R>("AcceptanceBody", json::field("id", &R::id),
                                          json::field("verdict", &R::verdict), json::field("note", &R::note));
    return r;
  }
};

Result<http::Response, api::Failure> acceptance_checklist(api::Context& cx, const api::Project& p) {
  auto items = derive_checklist(cx.state().root, p.id);
  // No status is passed, so error_body has only the message to go by; the refusal of a bad verdict
  // below names its 400 itself.
  if (!items) return std::unexpected(api::error_body(items.error().message));
  Checklist out;
  // Counted before the items are moved out; the other way round would count a vector already
  // emptied.
  out.summary = summary(*items);
  out.items = std::move(*items);
  return http::Response::json_text(200, checklist_json(out));
}

Result<Recorded, api::Failure> record_acceptance(api::Context& cx, const AcceptanceRequest& body, const api::Project& p) {
  // An exact, case-sensitive match. record_verdict relies on its caller for this check, so it must
  // come before the call. The refused text is quoted through the JSON writer, which escapes quotes
  // and control characters in it.
  if (body.verdict != "pass" && body.verdict != "fail" && body.verdict != "clear")
    return std::unexpected(api::error_body(
        400, "verdict must be \"pass\", \"fail\" or \"clear\", not " + json::write(json::Value(body.verdict))));
  auto done = record_verdict(cx.state().root, p.id, AcceptanceBody{body.id, body.verdict, body.note});
  if (!done) return std::unexpected(api::error_body(done.error().message));
  return std::move(*done);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/acceptance", &acceptance_checklist);
  routes.post("/api/projects/:id/acceptance", &record_acceptance);
}

}  // namespace rez::acceptance
