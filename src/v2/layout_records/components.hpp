#pragma once
// The components a project screen is built from: where each may be placed,
// what it shows, the props it takes and whether it is one of the generic,
// collection-driven (atomic) elements. Program data, parsed once.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::layout {

struct Component {
  std::string component;
  std::string placement;  // "rail", "view" or "both"
  std::string summary;
  std::string props;  // "—", a short prose list, or a JSON Schema object as text
  bool atomic = false;
  static const json::Record<Component>& json_record();
};

// Every component the program knows, in table order (83, the retired ones
// included).
const std::vector<Component>& components();
// Retired with the hardware project types: nothing draws them; they stay
// known so that older documents still load.
bool is_retired(const Component& c);
// The props text read as JSON when it reads as an object; null otherwise.
json::Value props_schema(const Component& c);

// The catalogue as served: atomic components first, each group in table
// order; each row component, placement, summary, props, propsSchema,
// atomic. The retired rows are listed only when asked for.
json::Value component_catalogue(bool with_retired);

}  // namespace rez::layout
