#pragma once
// The automations' own routes under /api/automations: the list and a new
// one, validation, capabilities, the runs ledger, one automation (read,
// replace, remove), switching it on or off, running and cancelling it.
// Least form: the list's query record, read before the route answers; the
// routes are served later.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
struct Refusal;
}

// The automation routes' error body under the status, a flat object:
// {"error": message, "code": code}; the owned and the borrowed words give
// the same.
namespace rez::json_error {
api::Refusal automations_response(std::uint16_t status, std::string code, std::string message);
api::Refusal automations_response_text(std::uint16_t status, std::string_view code, std::string_view message);
}  // namespace rez::json_error

namespace rez::automations_routes {

// GET /api/automations: every automation the caller reaches.
struct AutomationsQuery {
  std::optional<std::string> project;  // this project's automations; "machine": the machine-wide ones
  std::optional<std::string> kind;     // automations of this kind
  std::optional<std::string> trigger;  // automations with this trigger
  std::optional<std::string> state;    // enabled, paused, failing or broken
  static constexpr bool kQuery = true;
  static const json::Record<AutomationsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::automations_routes
