#pragma once
// The query of GET /api/components/storybook, the story viewer the system
// runs for a component library.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::storybook_service {

// `touch` as `1` says a viewer is being shown, which moves the viewer's idle
// stop away; a plain call does not. Text as it came.
struct StorybookQuery {
  std::optional<std::string> touch;
  static constexpr bool kQuery = true;
  static const json::Record<StorybookQuery>& json_record();
};

}  // namespace rez::storybook_service
