#pragma once
// The whiteboard scene document (the Excalidraw scene format) as this system
// writes it, the builders every producer of scenes uses, and the small pure
// helpers of board conversion: ids, colours, font sizes, text boxes, rich
// text, arrowheads and the points where an arrow meets a box.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::canvas_scene {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Point {
  double x = 0, y = 0;
};

// One tldraw shape record as the conversion reads it.
struct ShapeRecord {
  std::string id;
  std::string type;
  std::string parent_id;
  std::string index = "a0";
  // The record's props, which the record's document owns (none: null).
  const json::Value* props_at = nullptr;
  const json::Value& props() const;
  double x = 0, y = 0;
  double rotation = 0;
  double opacity = 1;
  bool locked = false;
};

// The elements of a scene being built, with the position of every id.
struct ElementList {
  json::Array elements;
  std::unordered_map<std::string, std::size_t> positions;
  std::int64_t updated = 0;

  void push(json::Value element);
  // Appends {id, type: kind} to the target's boundElements when the target
  // is known and still carries that array.
  void bind(std::string_view target_id, std::string_view kind, std::string_view element_id);
  json::Object* find(std::string_view id);
  // Gives every element its order key ("index") from its position.
  void assign_index_keys();
};

json::Value empty_scene();
std::span<const json::Value> scene_elements(const json::Value& scene);

// The places of the common fields in an element from base_element, for
// setting one in place without a search.
enum class Base : std::size_t {
  Id, Type, X, Y, Width, Height, Angle, StrokeColor, BackgroundColor, FillStyle, StrokeWidth, StrokeStyle,
  Roughness, Opacity, GroupIds, FrameId, Roundness, Seed, Version, VersionNonce, IsDeleted, BoundElements,
  Updated, Link, Locked
};
inline void set_base(json::Object& element, Base key, json::Value v) {
  element.members()[static_cast<std::size_t>(key)].second = std::move(v);
}

// more_keys: room for the keys the caller adds (the order key is counted).
json::Object base_element(const ElementList& list, std::string_view id, std::string_view type, Rect rect,
                          const ShapeRecord* style, std::size_t more_keys = 2);
json::Object text_element(const ElementList& list, std::string_view id, std::string_view text, Rect rect,
                          double font_size, std::int64_t font_family, std::string_view text_align,
                          std::string_view vertical_align, std::optional<std::string_view> container_id,
                          bool auto_resize);

// The order key of position n: a0…az, b10…bzz, c100…
std::string order_index(std::size_t n);

// 32-bit FNV-1a of the bytes.
std::uint32_t fnv1a32(std::string_view bytes);

// The text after the first ':' of a tldraw record id (the whole id without one).
std::string element_id(std::string_view record_id);

struct ColourPair {
  std::string_view stroke;
  std::string_view background;
};
ColourPair colour_pair(std::string_view name);

// round(scale × base of the size word), halves away from zero.
double font_size(std::string_view size, double scale);
// (width, height) of the box a text needs at a font size.
std::pair<double, double> measure_text(std::string_view text, double size);

// Appends the plain text of a tldraw rich-text node to the buffer.
void rich_text_plain(std::string& buffer, const json::Value& node);
std::string shape_text(const json::Value& props);

// A scene arrowhead word for the props' arrowheadStart / arrowheadEnd.
json::Value arrowhead(const json::Value& props, std::string_view key);

// Where the ray from c toward o leaves the rectangle, 4 units further out;
// c itself when o is within 1e-6 of c or inside the rectangle.
Point rect_edge_point(Rect rect, Point c, Point o);
// The same for an arrow end bound to a box: from the point the arrow leaves
// toward its other end, 4 units past the first edge line crossed.
Point border_point(Rect box, Point from, Point toward);

// One value of a line's `points` object: (order key, x, y).
struct KeyedPoint {
  std::string key;
  double x = 0, y = 0;
};
KeyedPoint line_point(const json::Value& value);
// A line point in element coordinates: [shift + p − position].
json::Value line_point(Point p, Point shift, Point position);
// A point of another point-list shape relative to its first point.
json::Value path_point(Point p, Point first);
// Every point of every segment of a draw shape, in order.
std::vector<Point> draw_points(const json::Value& segments);

// Greedy wrapping at single spaces to floor(max_width / (size × 0.55))
// characters a line; long words stand alone, unbroken.
std::string wrap_text(std::string_view text, double font_size, double max_width);
std::string_view text_align(std::string_view word);

// Compact shape lists: every point of every shape's `points` array.
std::vector<Point> point_pairs(const json::Value& shapes);
// One (name, element) of an object of elements: (index, x, y).
KeyedPoint element_anchor(const json::Value& element);
bool parent_is(std::span<const std::string> parent_ids, std::string_view group_id, std::size_t index);
// The rectangles of the shapes whose parent is the group, in shape order.
std::vector<Rect> child_rects(std::span<const std::string> shape_ids, std::span<const std::string> parent_ids,
                              std::string_view group_id, const std::unordered_map<std::string, Rect>& rects);

// Whether a value is a scene: an object whose type is "excalidraw" with an
// elements list.
bool is_excalidraw_scene(const json::Value& v);
// The trimmed texts of the live text elements, then the frames' names.
std::vector<std::string> scene_texts(const json::Value& scene);

// Reads a JSON number (integer or float) under a key of an object value.
std::optional<double> number_at(const json::Value& object, std::string_view key);
const std::string* string_at(const json::Value& object, std::string_view key);

}  // namespace rez::canvas_scene
