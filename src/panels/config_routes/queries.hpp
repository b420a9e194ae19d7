#pragma once
// The query record of DELETE /api/config/types/:type_id/widgets/:widget_id:
// the placement target the widget was placed under, required (the empty
// text is a target as given).
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::config {

struct WidgetTargetQuery {
  std::string target;
  static constexpr bool kQuery = true;
  static const json::Record<WidgetTargetQuery>& json_record();
};

}  // namespace rez::config
