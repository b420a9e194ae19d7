/*
 * Serves a project's verification over HTTP: one route reads the report, two others measure a page
 * open in a browser view. A measuring run checks the label, evaluates a script in that view,
 * reduces the answer to a result, stores it in the project's state, journals it and answers with a
 * fresh report. Each step returns its failure at once, so a page that cannot be measured leaves
 * the earlier result in place.
 */
#include "planning/verify/routes.hpp"

#include <fstream>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "bridge/browser_api/browser_api.hpp"
#include "bridge/browser_api/view_eval.hpp"
#include "control/api/adapter.hpp"
#include "control/api/status_rules.hpp"
#include "control/state/state.hpp"
#include "planning/verify/verify.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_state/state_doc.hpp"

namespace rez::verify {

namespace {

using Reply = Result<json::Value, api::Failure>;

// The time given to a page script, passed on to the window as timeoutMs.
constexpr std::uint64_t kPageLimitMs = 45000;

struct VerifyBody {
  std::string label;
  static const json::Record<VerifyBody>& json_record() {
    static const auto r = json::record<VerifyBody>("VerifyBody", json::field("label", &VerifyBody::label));
    return r;
  }
};

// The report cannot fail once the project is there.
json::Value verify_route(api::Context& cx, const api::Project& p) { return api::verify_report(cx.state(), p.meta); }

api::Failure as_error_object(const api::ApiError& e) { return api::error_body(e.status, e.message); }

// The status comes from the text alone, by the kBrowser rules: a page that reported no `ttfbMs`
// ends as 400, an unknown view as 404.
api::Failure browser_failure(std::string text) {
  return as_error_object(api::by_rules(std::move(text), api::rules::kBrowser));
}

// The checker's own single-file build: the file REZ_AXE_CORE_JS names.
Result<std::string> axe_source() {
  // The variable and the file are read on each accessibility run, so nothing is cached between
  // runs.
  const auto path = env::text("REZ_AXE_CORE_JS");
  if (!path || path->empty())
    return fail("the accessibility checker is not installed: set REZ_AXE_CORE_JS to axe-core " +
                std::string(kAxeVersion) + "'s axe.min.js");
  std::ifstream in(*path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A failed open shows in the file stream; an empty file sets the fail bit on ss instead, so
  // emptiness is tested separately.
  if (!in || ss.str().empty()) return fail("the accessibility checker could not be read from " + *path);
  return ss.str();
}

// The answer: the report after the run, with the new result last.
json::Value with_result(const state::ControlPlaneState& st, const api::Project& p, json::Value result) {
  // The report loads the stored state again, so this must be called after the update for the new
  // result to appear in it.
  json::Value out = api::verify_report(st, p.meta);
  out.as_object().push_back("result", std::move(result));
  return out;
}

Reply run_a11y(api::Context& cx, const VerifyBody& body, const api::Project& p) {
  auto label = browser_api::require_label(body.label);
  if (!label) return std::unexpected(as_error_object(label.error()));
  // The checker is loaded before the page is touched, so a missing one answers 503 without a call
  // to the window.
  auto axe = axe_source();
  if (!axe) return std::unexpected(api::error_body(503, axe.error().message));
  auto answer = browser_api::eval_in_view(*label, a11y_script(*axe), kPageLimitMs);
  if (!answer) return std::unexpected(browser_failure(answer.error().message));
  auto result = a11y_result(*answer);
  if (!result) return std::unexpected(browser_failure(result.error().message));
  const auto& root = cx.state().root;
  // Only the a11y member is replaced; the last perf result stays.
  auto stored = project_state::update(root, p.id, [&](project_state::ProjectState& s) {
    s.verify.a11y = *result;
    return true;
  });
  if (!stored) return std::unexpected(api::error_body(stored.error().message));
  json::Value r = json::to_value(*result);
  // The journal gets the counts without the violation list. They are taken from r here, before r
  // is moved into the reply.
  json::Object args{{"url", result->url}, {"counts", *r.find("counts")}};
  if (auto logged = changelog::append(root, p.id, "verify_a11y", json::Value(std::move(args))); !logged)
    return std::unexpected(api::error_body(logged.error().message));
  return with_result(cx.state(), p, std::move(r));
}

Reply run_perf(api::Context& cx, const VerifyBody& body, const api::Project& p) {
  auto label = browser_api::require_label(body.label);
  if (!label) return std::unexpected(as_error_object(label.error()));
  auto answer = browser_api::eval_in_view(*label, kTimingScript, kPageLimitMs);
  if (!answer) return std::unexpected(browser_failure(answer.error().message));
  auto result = perf_result(*answer);
  if (!result) return std::unexpected(browser_failure(result.error().message));
  const auto& root = cx.state().root;
  auto stored = project_state::update(root, p.id, [&](project_state::ProjectState& s) {
    s.verify.perf = *result;
    return true;
  });
  if (!stored) return std::unexpected(api::error_body(stored.error().message));
  // A missing paint time is journalled as null, while the result in the answer leaves the member
  // out.
  json::Object args{{"url", result->url}, {"lcpMs", result->lcp_ms ? *result->lcp_ms : json::Value()}};
  if (auto logged = changelog::append(root, p.id, "verify_perf", json::Value(std::move(args))); !logged)
    return std::unexpected(api::error_body(logged.error().message));
  return with_result(cx.state(), p, json::to_value(*result));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/verify", &verify_route);
  routes.post("/api/projects/:id/verify/a11y", &run_a11y);
  routes.post("/api/projects/:id/verify/perf", &run_perf);
}

}  // namespace rez::verify
