/*
 * Serves the two MDX endpoints. A check request takes a slot, runs the source against the contract
 * and turns the report into an answer, while a components request builds its listing without a
 * slot. Failures leave both handlers as error bodies, with status 500 or 503.
 */
#include "ui/mdx_check/routes.hpp"

#include <exception>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "ui/mdx_check/body.hpp"
#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/listing.hpp"
#include "ui/mdx_check/slots.hpp"

namespace rez::mdx_check {

namespace {

Result<CheckAnswer, api::Failure> check_route(api::Context&, const CheckBody& body) {
  // Waits while the slots are taken; nothing comes back once they are stopping. The local gives
  // the slot back on every return.
  auto slot = check_slots().take();
  if (!slot) return std::unexpected(api::error_body(503, "the check is not available"));
  try {
    CheckReport report = check_source(body.source, contract(),
                                      body.path ? std::optional<std::string_view>(*body.path) : std::nullopt,
                                      body.stories);
    CheckAnswer answer;
    // Read before the next line moves the problems out.
    answer.ok = report.problems.empty();
    answer.problems = std::move(report.problems);
    return answer;
  } catch (...) {
    return std::unexpected(api::error_body(500, "the check stopped"));
  }
}

Result<json::Value, api::Failure> components_route(api::Context&, const ComponentsQuery& q) {
  auto listing = components_listing(contract_text(), q.name.value_or(""), q.view && *q.view == "brief");
  if (!listing) return std::unexpected(api::error_body(500, listing.error().message));
  return std::move(*listing);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/mdx/check", &check_route);
  routes.get("/api/mdx/components", &components_route);
}

}  // namespace rez::mdx_check
