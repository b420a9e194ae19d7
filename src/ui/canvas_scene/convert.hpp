#pragma once
// The one-time conversion of an older tldraw board into a whiteboard scene:
// shapes placed through their parents, pages laid side by side, elements by
// shape kind in the board's z-order, arrows last with their bindings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "ui/canvas_scene/scene.hpp"

namespace rez::canvas_scene {

struct SceneConversion {
  json::Value scene;
  std::uint64_t shapes = 0;
  std::uint64_t elements = 0;
  std::uint64_t bound_arrows = 0;
  // Shape type → shapes of it that could not become elements.
  std::map<std::string, std::uint64_t> left_out;
};

// Never fails: absent or mistyped values take their defaults.
SceneConversion build_scene(const json::Value& document, std::int64_t timestamp_ms);

// The points of an arrow (start, end) or of a line (its `points` by key).
std::vector<Point> shape_points(const ShapeRecord& shape);

}  // namespace rez::canvas_scene
