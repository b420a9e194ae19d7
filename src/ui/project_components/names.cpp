// The set id and component name rules are the library's; its refusals are
// answered as they are.
#include "ui/component_library/library.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

Outcome<void> check_set_id(std::string_view id) {
  if (auto ok = component_library::check_set_id(id); !ok) return std::unexpected(failure(ok.error().status, ok.error().message));
  return {};
}

Outcome<void> check_component_name(std::string_view name) {
  if (auto ok = component_library::check_component_name(name); !ok)
    return std::unexpected(failure(ok.error().status, ok.error().message));
  return {};
}

}  // namespace rez::project_components
