#pragma once
// The request bodies of the two project component routes that change
// something: the add and the save into the library.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::project_components {

// POST /api/projects/:id/components/add.
struct AddRequest {
  std::vector<std::string> components;
  std::optional<std::string> set;
  std::optional<std::string> mode;
  std::optional<std::string> story;
  static const json::Record<AddRequest>& json_record();
};

// The set a save makes; `zevireru` is checked by the route.
struct NewSet {
  std::string label;
  std::string zevireru;
  std::optional<std::string> id;
  static const json::Record<NewSet>& json_record();
};
// POST /api/projects/:id/components/save-to-library.
struct SaveRequest {
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> set;
  std::optional<NewSet> new_set;
  static const json::Record<SaveRequest>& json_record();
};

}  // namespace rez::project_components
