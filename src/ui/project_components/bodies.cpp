/*
 * Tells the JSON reader how the members of each request body map to its struct. A description is
 * built once, on the first call of json_record, and the same object is returned afterwards.
 * Members marked defaulted may be absent; the others are required.
 */
#include "ui/project_components/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::project_components {

const json::Record<AddRequest>& AddRequest::json_record() {
  static const auto r = json::record<AddRequest>(
      "AddRequest", json::field("components", &AddRequest::components).defaulted(),
      json::field("set", &AddRequest::set).defaulted(), json::field("mode", &AddRequest::mode).defaulted(),
      json::field("story", &AddRequest::story).defaulted());
  return r;
}

const json::Record<NewSet>& NewSet::json_record() {
  static const auto r = json::record<NewSet>("NewSet", json::field("label", &NewSet::label),
                                             json::field("zevireru", &NewSet::zevireru), json::field("id", &NewSet::id).defaulted());
  return r;
}

// Member order counts, because an array body is read by position: ["src/Button"] sets path and
// leaves the other three at their defaults.
const json::Record<SaveRequest>& SaveRequest::json_record() {
  static const auto r = json::record<SaveRequest>(
      "SaveRequest", json::field("path", &SaveRequest::path), json::field("name", &SaveRequest::name).defaulted(),
      json::field("set", &SaveRequest::set).defaulted(), json::field("newSet", &SaveRequest::new_set).defaulted());
  return r;
}

}  // namespace rez::project_components

REZ_JSON_RECORD(rez::project_components::AddRequest);
REZ_JSON_RECORD(rez::project_components::NewSet);
REZ_JSON_RECORD(rez::project_components::SaveRequest);
