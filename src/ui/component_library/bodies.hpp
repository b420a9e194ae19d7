#pragma once
// The request bodies of the component library's write routes and its
// settings route.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::component_library {

struct NewSetBody {
  std::optional<std::string> id;
  std::string label;
  std::string zevireru;  // checked by the route after opening the library
  static const json::Record<NewSetBody>& json_record();
};

struct RenameSetBody {
  std::optional<std::string> label;
  std::optional<std::string> id;
  static const json::Record<RenameSetBody>& json_record();
};

struct NewComponentBody {
  std::string set;
  std::string name;
  static const json::Record<NewComponentBody>& json_record();
};

struct RenameComponentBody {
  std::string name;
  static const json::Record<RenameComponentBody>& json_record();
};

struct MoveBody {
  std::string id;
  std::string to;
  static const json::Record<MoveBody>& json_record();
};

struct SettingsBody {
  bool enabled = false;
  static const json::Record<SettingsBody>& json_record();
};

}  // namespace rez::component_library
