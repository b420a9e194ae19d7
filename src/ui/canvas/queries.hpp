#pragma once
// The query record of GET /api/projects/:id/canvases/:cid: `document`, when
// set (env::is_truthy), adds the board's scene document and its hash to the
// answer. It is text: any value decodes. The removal's record is the
// artifacts' DeleteLockQuery.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::canvas {

struct CanvasQuery {
  std::optional<std::string> document;
  static constexpr bool kQuery = true;
  static const json::Record<CanvasQuery>& json_record();
};

}  // namespace rez::canvas
