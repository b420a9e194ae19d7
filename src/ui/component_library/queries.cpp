/*
 * Ties each query key of the component routes to the field that holds it, so handlers receive
 * their filters and confirmation as optional text. Each description is a function-local static,
 * built on the first call and shared by later ones.
 */
#include "ui/component_library/queries.hpp"

#include "base/json/record.hpp"

namespace rez::component_library {

const json::Record<ComponentsQuery>& ComponentsQuery::json_record() {
  static const auto r = json::record<ComponentsQuery>(
      "ComponentsQuery", json::field("set", &ComponentsQuery::set), json::field("q", &ComponentsQuery::q),
      json::field("project", &ComponentsQuery::project), json::field("summary", &ComponentsQuery::summary),
      json::field("include", &ComponentsQuery::include));
  return r;
}

const json::Record<ConfirmQuery>& ConfirmQuery::json_record() {
  static const auto r = json::record<ConfirmQuery>("ConfirmQuery", json::field("confirm", &ConfirmQuery::confirm));
  return r;
}

}  // namespace rez::component_library

REZ_QUERY_RECORD(rez::component_library::ComponentsQuery);
REZ_QUERY_RECORD(rez::component_library::ConfirmQuery);
