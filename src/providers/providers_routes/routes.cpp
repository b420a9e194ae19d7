/*
 * Serves the provider registry over HTTP: the whole of it, one kind, or a change to the person's
 * choice for a kind. The kind in the path is parsed leniently, and an unknown one becomes a 404
 * that lists the valid names. Only the change is limited to the window. No state is kept here;
 * facts and choices come from the registry.
 */
#include "providers/providers_routes/routes.hpp"

#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "providers/providers/registry.hpp"
#include "service/logs/logs.hpp"

namespace rez::providers_routes {

namespace {

using providers::ProviderKind;

// A body without "active" leaves the field empty, which clears the pin and returns the kind to the
// automatic pick.
struct SetBody {
  std::optional<std::string> active;
  static const json::Record<SetBody>& json_record() {
    static const auto r = json::record<SetBody>("SetBody", json::field("active", &SetBody::active));
    return r;
  }
};

// The person's window alone; every other caller hears the action phrase.
std::optional<api::Refusal> require_person(std::string_view action) {
  return api::window_only(std::string(action) + " is the person's, in the window (Settings > Providers); an agent cannot");
}

// The call inside must stay qualified, or it would find this function again and recurse without
// end.
Result<ProviderKind, api::Failure> parse_kind(std::string_view text) {
  if (auto k = providers::parse_kind(text)) return *k;
  return std::unexpected(api::error_body(
      404, "no provider kind '" + std::string(text) + "'; the kinds are " + providers::kind_names()));
}

json::Value kind_answer(ProviderKind k) {
  return providers::kind_view(k, providers::status_facts(), providers::choices());
}

json::Value list(api::Context&) { return providers::registry_view(); }

Result<json::Value, api::Failure> get_kind(api::Context&, const api::Param<"kind">& kind) {
  auto k = parse_kind(kind.value);
  if (!k) return std::unexpected(std::move(k.error()));
  return kind_answer(*k);
}

// The window check comes before the kind is parsed, so an agent naming an unknown kind gets the
// refusal and not the 404. The answer is built after the store has dropped the cached choices, so
// it shows the new one.
Result<json::Value, api::Failure> set_active(api::Context&, const api::Param<"kind">& kind, const SetBody& body) {
  if (auto no = require_person("choosing a provider")) return std::unexpected(std::move(*no));
  auto k = parse_kind(kind.value);
  if (!k) return std::unexpected(std::move(k.error()));
  std::optional<std::string_view> id;
  if (body.active) id = *body.active;
  if (auto refused = providers::set_active(*k, id)) return std::unexpected(api::error_body(400, std::move(*refused)));
  // Reached only once the choice is stored, so a refused change is not logged as made.
  logs::info_with_details("providers", std::string(providers::kind_name(*k)) + " is now " +
                                           (body.active ? *body.active : std::string("automatic")));
  return kind_answer(*k);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/providers", &list);
  routes.get("/api/providers/:kind", &get_kind);
  routes.put("/api/providers/:kind", &set_active);
}

}  // namespace rez::providers_routes
