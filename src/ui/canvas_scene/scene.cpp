/*
 * Supplies the parts a scene is made from: tolerant readers for JSON members, constructors for
 * elements, a list that finds elements by id, and helpers for text, colour and geometry. An
 * element is built by base_element or text_element and pushed onto an ElementList; later steps
 * reach it by id to bind others to it, and index keys are assigned once the order is final. The
 * readers turn missing or mistyped members into defaults, so malformed input gives plain elements
 * instead of errors.
 */
#include "ui/canvas_scene/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text/text.hpp"

namespace rez::canvas_scene {

namespace {

json::Value scene_float(double d) { return json::Value(d); }

// Clearing the top bit keeps the result within the non-negative range of a signed 32-bit integer.
std::int64_t seed_of(std::string_view bytes) { return static_cast<std::int64_t>(fnv1a32(bytes) & 0x7fffffffu); }

// The view points into the props value or at the fallback, so neither may go away while the word
// is in use. A member of another type counts as missing.
std::string_view word_at_scene(const json::Value& props, std::string_view key, std::string_view fallback) {
  const std::string* s = string_at(props, key);
  return s ? std::string_view(*s) : fallback;
}

// The digits are in ascending character order, so comparing two keys of equal length as text gives
// the same result as comparing their numbers.
constexpr std::string_view kDigits62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

// A shape without props yields one shared static value, so callers always receive a valid
// reference and need no null check.
const json::Value& ShapeRecord::props() const {
  static const json::Value kNone;
  return props_at ? *props_at : kNone;
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  // Bytes are taken as unsigned so that those above 127 do not sign-extend and change the upper
  // bits of the hash. The multiplication wraps modulo 2^32 by design, and empty input returns the
  // starting value.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// An empty result covers both a missing member and one that is not a number, which lets callers
// tell an explicit 0 from no value.
std::optional<double> number_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  double d = 0;
  if (v && v->get_f64(d)) return d;
  return std::nullopt;
}

// The pointer refers to the string inside the object, so it must not be used after that member is
// changed or destroyed.
const std::string* string_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

void ElementList::push(json::Value element) {
  const std::string* id = string_at(element, "id");
  // The position is taken before the append, when size() is still the index the new element will
  // get. With a repeated id both elements stay in the list but lookups find the later one;
  // elements without an id share the empty key.
  positions[id ? *id : std::string()] = elements.size();
  elements.push_back(std::move(element));
}

// The pointer leads into the element vector, so use it before the next push, which may move the
// elements.
json::Object* ElementList::find(std::string_view id) {
  auto it = positions.find(std::string(id));
  if (it == positions.end()) return nullptr;
  return elements[it->second].get_object();
}

// Adds a back reference to the target and does nothing if the target is unknown or has no
// boundElements array. Repeated calls add repeated entries, so callers bind each pair once.
void ElementList::bind(std::string_view target_id, std::string_view kind, std::string_view element_id) {
  json::Object* target = find(target_id);
  if (!target) return;
  json::Value* bound = target->find("boundElements");
  if (!bound || !bound->is_array()) return;
  bound->as_array().push_back(
      json::Value(json::Object{{"id", json::Value(element_id)}, {"type", json::Value(kind)}}));
}

// Keys follow the current positions, so this belongs after the last push; an element added later
// would have no key.
void ElementList::assign_index_keys() {
  for (std::size_t n = 0; n < elements.size(); ++n)
    if (json::Object* o = elements[n].get_object()) o->set("index", json::Value(order_index(n)));
}

// The leading letter grows with the number of digits, so keys of different lengths still sort
// correctly: 61 gives az, 62 gives b10, 3843 gives bzz and 3844 gives c100. The order holds for n
// below 238328, which is 62 cubed.
std::string order_index(std::size_t n) {
  std::string out;
  if (n < 62) {
    out = {'a', kDigits62[n]};
  } else if (n < 3844) {
    out = {'b', kDigits62[n / 62], kDigits62[n % 62]};
  } else {
    out = {'c', kDigits62[(n / 3844) % 62], kDigits62[(n / 62) % 62], kDigits62[n % 62]};
  }
  return out;
}

json::Value empty_scene() {
  json::Object app{{"name", json::Value("Page 1")},
                   {"viewBackgroundColor", json::Value("#ffffff")},
                   {"gridSize", json::Value(20)},
                   {"currentItemRoughness", json::Value(0)},
                   {"currentItemFontFamily", json::Value(6)}};
  return json::Value(json::Object{{"type", json::Value("excalidraw")},
                                  {"version", json::Value(2)},
                                  {"source", json::Value("rez")},
                                  {"elements", json::Value(json::Array{})},
                                  {"appState", json::Value(std::move(app))},
                                  {"files", json::Value(json::Object{})}});
}

// The span borrows from the scene and is valid only while its element array is neither changed nor
// destroyed. Anything without an elements array gives an empty span.
std::span<const json::Value> scene_elements(const json::Value& scene) {
  const json::Value* els = scene.is_object() ? scene.find("elements") : nullptr;
  const json::Array* a = els ? els->get_array() : nullptr;
  if (!a) return {};
  return std::span<const json::Value>(a->data(), a->size());
}

// Appends the members common to the elements in one fixed order. With a style, it takes rotation,
// opacity, lock, colour, size and dash from the shape; without one, it uses the defaults below.
// Type-specific members are added by the caller, which announces their number in more_keys.
json::Object base_element(const ElementList& list, std::string_view id, std::string_view type, Rect rect,
                          const ShapeRecord* style, std::size_t more_keys) {
  double angle = 0, opacity = 100, stroke_width = 2;
  std::string_view stroke = "#1e1e1e", stroke_style = "solid";
  bool locked = false;
  if (style) {
    angle = style->rotation;
    // Opacity goes from a fraction to a whole percentage, so 0.4 becomes 40; rounding removes the
    // floating-point remainder.
    opacity = std::round(style->opacity * 100);
    locked = style->locked;
    // Black has no row in the palette, so a shape without a colour ends up with the palette's
    // fallback stroke, the same as the default above.
    stroke = colour_pair(word_at_scene(style->props(), "color", "black")).stroke;
    const std::string_view size = word_at_scene(style->props(), "size", "m");
    // Sizes m and l share a width of 2, as does an unknown word.
    stroke_width = size == "xl" ? 4 : size == "s" ? 1 : 2;
    const std::string_view dash = word_at_scene(style->props(), "dash", "");
    if (dash == "dashed" || dash == "dotted") stroke_style = dash;
  }
  json::Object e;
  // 25 members are appended here and assign_index_keys adds one more, hence 26 before the caller's
  // own.
  e.members().reserve(26 + more_keys);
  e.push_back("id", json::Value(id));
  e.push_back("type", json::Value(type));
  e.push_back("x", scene_float(rect.x));
  e.push_back("y", scene_float(rect.y));
  e.push_back("width", scene_float(rect.width));
  e.push_back("height", scene_float(rect.height));
  e.push_back("angle", scene_float(angle));
  e.push_back("strokeColor", json::Value(stroke));
  e.push_back("backgroundColor", json::Value("transparent"));
  e.push_back("fillStyle", json::Value("solid"));
  e.push_back("strokeWidth", scene_float(stroke_width));
  e.push_back("strokeStyle", json::Value(stroke_style));
  e.push_back("roughness", json::Value(0));
  e.push_back("opacity", scene_float(opacity));
  e.push_back("groupIds", json::Value(json::Array{}));
  e.push_back("frameId", json::Value(nullptr));
  e.push_back("roundness", json::Value(nullptr));
  // The seed is derived from the id alone, so converting the same board again gives the same
  // value.
  e.push_back("seed", json::Value(seed_of(id)));
  e.push_back("version", json::Value(1));
  std::uint32_t nonce = fnv1a32(id);
  // Carries the id's hash on over two more bytes, which gives the hash of the id followed by #n
  // without building that string. The nonce therefore repeats between runs but has its own input,
  // apart from the seed's.
  for (unsigned char c : std::string_view("#n")) nonce = (nonce ^ c) * 16777619u;
  e.push_back("versionNonce", json::Value(static_cast<std::int64_t>(nonce & 0x7fffffffu)));
  e.push_back("isDeleted", json::Value(false));
  e.push_back("boundElements", json::Value(json::Array{}));
  e.push_back("updated", json::Value(static_cast<long long>(list.updated)));
  e.push_back("link", json::Value(nullptr));
  e.push_back("locked", json::Value(locked));
  return e;
}

json::Object text_element(const ElementList& list, std::string_view id, std::string_view text, Rect rect,
                          double font_size, std::int64_t font_family, std::string_view text_align,
                          std::string_view vertical_align, std::optional<std::string_view> container_id,
                          bool auto_resize) {
  // No style is passed on, so the text starts unrotated, unlocked and in the default stroke; a
  // caller that wants the shape's colour or angle sets it afterwards.
  json::Object e = base_element(list, id, "text", rect, nullptr, 10);
  set_base(e, Base::StrokeWidth, json::Value(2));
  e.push_back("text", json::Value(text));
  // Both members receive the same text. If the shown text is wrapped, the caller has to set the
  // two apart.
  e.push_back("originalText", json::Value(text));
  e.push_back("fontSize", scene_float(font_size));
  e.push_back("fontFamily", json::Value(static_cast<long long>(font_family)));
  e.push_back("textAlign", json::Value(text_align));
  e.push_back("verticalAlign", json::Value(vertical_align));
  e.push_back("containerId", container_id ? json::Value(*container_id) : json::Value(nullptr));
  e.push_back("autoResize", json::Value(auto_resize));
  e.push_back("lineHeight", scene_float(1.25));
  return e;
}

// Cuts at the first colon only: shape:r1 becomes r1, and a later colon stays in the id. An id
// without a colon is kept whole.
std::string element_id(std::string_view record_id) {
  const auto colon = record_id.find(':');
  return std::string(colon == std::string_view::npos ? record_id : record_id.substr(colon + 1));
}

ColourPair colour_pair(std::string_view name) {
  struct Row {
    std::string_view name, stroke, background;
  };
  static constexpr Row kPalette[] = {
      {"red", "#e03131", "#ffc9c9"},          {"light-red", "#ff8787", "#ffe3e3"},
      {"green", "#2f9e44", "#b2f2bb"},        {"light-green", "#40c057", "#d3f9d8"},
      {"blue", "#1971c2", "#a5d8ff"},         {"light-blue", "#4dabf7", "#d0ebff"},
      {"violet", "#6741d9", "#d0bfff"},       {"light-violet", "#be4bdb", "#eebefa"},
      {"orange", "#e8590c", "#ffd8a8"},       {"yellow", "#f08c00", "#ffec99"},
      {"grey", "#868e96", "#e9ecef"},         {"white", "#ffffff", "#ffffff"},
  };
  for (const auto& r : kPalette)
    if (r.name == name) return {r.stroke, r.background};
  // Reached by black and by any name without a row, including an empty one.
  return {"#1e1e1e", "#e9ecef"};
}

double font_size(std::string_view size, double scale) {
  // Size m and unknown words give 20. With scale 1.5, size s gives 24.
  const double base = size == "s" ? 16 : size == "l" ? 28 : size == "xl" ? 36 : 20;
  return std::round(scale * base);
}

// Estimates the size from character counts, without font data: the longest line times 0.55 of the
// font size, and 1.25 of it per line. "Hi" at 20 measures 22 by 25. The minimum width of 0.6 of
// the font size gives empty text a box of 12 by 25 at that size.
std::pair<double, double> measure_text(std::string_view text, double size) {
  std::size_t lines = 1, longest = 0, start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    const auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    longest = std::max(longest, text::char_count(line));
    // The last line is measured before the loop ends, so text ending in a newline counts one more,
    // empty line.
    if (nl == std::string_view::npos) break;
    ++lines;
    start = nl + 1;
  }
  const double width = std::max(static_cast<double>(longest) * size * 0.55, size * 0.6);
  return {width, static_cast<double>(lines) * size * 1.25};
}

namespace {

// Walks the node tree depth first and appends its text. The bullet flag is true between writing a
// bullet and the first text after it, so the paragraph inside a list item stays on the bullet's
// line. Two items holding a and b give "• a", a newline and "• b".
void rich_walk_scene(std::string& out, const json::Value& node, bool& bullet) {
  const std::string* type = string_at(node, "type");
  auto new_line = [&] {
    // A line is started only if there is text before it that does not already end in a newline, so
    // nested blocks do not add blank lines.
    if (!bullet && !out.empty() && out.back() != '\n') out.push_back('\n');
  };
  auto children = [&] {
    const json::Value* content = node.is_object() ? node.find("content") : nullptr;
    if (const json::Array* a = content ? content->get_array() : nullptr)
      for (const auto& child : *a) rich_walk_scene(out, child, bullet);
  };
  const std::string_view t = type ? std::string_view(*type) : std::string_view();
  if (type && t == "text") {
    if (const std::string* s = string_at(node, "text")) out += *s;
    // Once text follows the bullet, a second paragraph in the same item starts its own line.
    bullet = false;
  } else if (type && (t == "paragraph" || t == "heading" || t == "codeBlock" || t == "blockquote")) {
    new_line();
    children();
  } else if (type && t == "listItem") {
    new_line();
    out += "\u2022 ";
    bullet = true;
    children();
    // An item without text leaves the flag set, and the next block would then run on in the same
    // line.
    bullet = false;
  } else if (type && t == "hardBreak") {
    out.push_back('\n');
  } else {
    // Nodes of other types, or without a type, add nothing themselves, but their children are
    // still visited, so text inside an unknown wrapper is kept.
    children();
  }
}

}  // namespace

void rich_text_plain(std::string& buffer, const json::Value& node) {
  bool bullet = false;
  rich_walk_scene(buffer, node, bullet);
}

std::string shape_text(const json::Value& props) {
  // When richText is present it wins, even if it yields no text; the plain text member is read
  // only in its absence. Newlines are trimmed at both ends, spaces are not.
  if (const json::Value* rich = props.is_object() ? props.find("richText") : nullptr) {
    std::string out;
    rich_text_plain(out, *rich);
    std::size_t b = 0, e = out.size();
    while (b < e && out[b] == '\n') ++b;
    while (e > b && out[e - 1] == '\n') --e;
    return out.substr(b, e - b);
  }
  if (const std::string* s = string_at(props, "text")) return *s;
  return {};
}

json::Value arrowhead(const json::Value& props, std::string_view key) {
  const std::string* s = string_at(props, key);
  if (!s || *s == "none") return json::Value(nullptr);
  if (*s == "pipe" || *s == "bar") return json::Value("bar");
  if (*s == "dot" || *s == "diamond" || *s == "triangle") return json::Value(*s);
  // A head the scene has no match for is drawn as a plain arrow, so the end still shows that it
  // had one.
  return json::Value("arrow");
}

namespace {

// The least positive crossing of the lines through the box's edges along
// from + t·(dx, dy); infinity-like when there is none.
double first_crossing_scene(Rect box, Point from, double dx, double dy) {
  // If no edge is crossed this value stays, and since it is far above 1 the caller treats it like
  // a point that is not outside the box.
  double t = std::numeric_limits<double>::max();
  auto consider = [&t](double h) {
    if (h > 0) t = std::min(t, h);
  };
  // Movement nearly parallel to an axis cannot usefully cross the edges on that axis, and the
  // check avoids dividing by almost zero.
  if (std::abs(dx) > 1e-9) {
    consider((box.x - from.x) / dx);
    consider((box.x + box.width - from.x) / dx);
  }
  if (std::abs(dy) > 1e-9) {
    consider((box.y - from.y) / dy);
    consider((box.y + box.height - from.y) / dy);
  }
  return t;
}

}  // namespace

// Moves from a point inside the box towards another and stops 4 units beyond the border. For the
// box (200,-25) of 50 by 50, from (225,0) towards (0,0), the border is at t = 25/225; adding 4/225
// gives x = 225 - 29 = 196.
Point border_point(Rect box, Point from, Point toward) {
  const double dx = toward.x - from.x, dy = toward.y - from.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  // When both points coincide there is no direction, and the division by length below would fail.
  if (length < 1e-6) return from;
  const double t = first_crossing_scene(box, from, dx, dy);
  // Beyond 1 the border lies past the other point, so that point is inside the box and no useful
  // border point exists.
  if (t > 1) return from;
  return {from.x + dx * (4 / length + t), from.y + dy * (4 / length + t)};
}

Point rect_edge_point(Rect rect, Point c, Point o) { return border_point(rect, c, o); }

KeyedPoint line_point(const json::Value& value) {
  // A point without an index sorts as a0, and a missing coordinate counts as 0.
  KeyedPoint p{"a0", 0, 0};
  if (!value.is_object()) return p;
  if (const std::string* k = string_at(value, "index")) p.key = *k;
  p.x = number_at(value, "x").value_or(0);
  p.y = number_at(value, "y").value_or(0);
  return p;
}

json::Value line_point(Point p, Point shift, Point position) {
  // The shift turns the point into scene coordinates and the position makes it relative to the
  // element. Point (10,-5) with both at (100,100) stays (10,-5).
  return json::Value(json::Array{scene_float(shift.x + p.x - position.x), scene_float(shift.y + p.y - position.y)});
}

json::Value path_point(Point p, Point first) {
  return json::Value(json::Array{scene_float(p.x - first.x), scene_float(p.y - first.y)});
}

namespace {

Point xy_of_scene(const json::Value& v) {
  if (!v.is_object()) return {};
  return {number_at(v, "x").value_or(0), number_at(v, "y").value_or(0)};
}

}  // namespace

// Joins the points of the segments in order into one path. A segment without a points array is
// skipped, but a malformed point is kept as (0,0), so the number of points is unchanged.
std::vector<Point> draw_points(const json::Value& segments) {
  std::vector<Point> out;
  const json::Array* segs = segments.get_array();
  if (!segs) return out;
  for (const auto& seg : *segs) {
    const json::Value* pts = seg.is_object() ? seg.find("points") : nullptr;
    if (const json::Array* a = pts ? pts->get_array() : nullptr)
      for (const auto& p : *a) out.push_back(xy_of_scene(p));
  }
  return out;
}

// Breaks lines at spaces so that each holds at most the number of characters that fit the width.
// At size 20 and width 100 that is 9: "aaaa bbbb" has exactly 9 and stays, and adding " cccc"
// would make 14, so a new line starts. A longer word is not split and gets a line of its own.
std::string wrap_text(std::string_view text, double font_size, double max_width) {
  double per = std::floor(max_width / (font_size * 0.55));
  // The limit is at least 1, also for NaN. The upper bound matters for a font size of 0, where the
  // quotient is infinite and converting it to an integer would be undefined.
  const std::size_t limit = (std::isnan(per) || per < 1) ? 1 : per > 1e15 ? static_cast<std::size_t>(1e15)
                                                                         : static_cast<std::size_t>(per);
  std::string out;
  // Testing whether the output is empty would not do here: with an empty first line, the newline
  // after it would be lost.
  bool first_line = true;
  auto finish = [&](const std::string& line) {
    if (!first_line) out.push_back('\n');
    out += line;
    first_line = false;
  };
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    const std::string_view source =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string current;
    std::size_t current_len = 0, ws = 0;
    for (;;) {
      const auto sp = source.find(' ', ws);
      const std::string_view word =
          source.substr(ws, sp == std::string_view::npos ? std::string_view::npos : sp - ws);
      const std::size_t word_len = text::char_count(word);
      // The extra 1 is the space that joins the word to the line. The space at a break is dropped.
      if (!current.empty() && current_len + 1 + word_len > limit) {
        finish(current);
        current.assign(word);
        current_len = word_len;
      } else if (!current.empty()) {
        current.push_back(' ');
        current += word;
        current_len += 1 + word_len;
      } else {
        current.assign(word);
        current_len = word_len;
      }
      if (sp == std::string_view::npos) break;
      ws = sp + 1;
    }
    // Runs for empty source lines too, so blank lines in the text are preserved.
    finish(current);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view text_align(std::string_view word) {
  if (word == "start" || word == "start-legacy") return "left";
  if (word == "end" || word == "end-legacy") return "right";
  return "center";
}

std::vector<Point> point_pairs(const json::Value& shapes) {
  std::vector<Point> out;
  const json::Array* list = shapes.get_array();
  if (!list) return out;
  for (const auto& shape : *list) {
    const json::Value* pts = shape.is_object() ? shape.find("points") : nullptr;
    if (const json::Array* a = pts ? pts->get_array() : nullptr)
      for (const auto& p : *a) out.push_back(xy_of_scene(p));
  }
  return out;
}

KeyedPoint element_anchor(const json::Value& element) { return line_point(element); }

// The index is not checked here; child_rects keeps it within the list.
bool parent_is(std::span<const std::string> parent_ids, std::string_view group_id, std::size_t index) {
  return parent_ids[index] == group_id;
}

// The two id lists are parallel, with entry i of each describing the same shape, and the loop
// stops at the shorter one. Children without a known rectangle are skipped; the rest keep their
// list order.
std::vector<Rect> child_rects(std::span<const std::string> shape_ids, std::span<const std::string> parent_ids,
                              std::string_view group_id, const std::unordered_map<std::string, Rect>& rects) {
  std::vector<Rect> out;
  for (std::size_t i = 0; i < shape_ids.size() && i < parent_ids.size(); ++i) {
    if (!parent_is(parent_ids, group_id, i)) continue;
    if (auto it = rects.find(shape_ids[i]); it != rects.end()) out.push_back(it->second);
  }
  return out;
}

bool is_excalidraw_scene(const json::Value& v) {
  const std::string* type = string_at(v, "type");
  const json::Value* els = v.is_object() ? v.find("elements") : nullptr;
  return type && *type == "excalidraw" && els && els->is_array();
}

// Collects texts in two passes, so text elements come first and frame names after them, whatever
// their order in the scene.
std::vector<std::string> scene_texts(const json::Value& scene) {
  std::vector<std::string> out;
  const auto elements = scene_elements(scene);
  auto live = [](const json::Value& e) {
    if (!e.is_object()) return false;
    const json::Value* d = e.find("isDeleted");
    // Only a boolean true marks an element as deleted; a missing or mistyped flag leaves it live.
    return !(d && d->is_bool() && d->as_bool());
  };
  auto add = [&out](const std::string* s) {
    if (!s) return;
    const auto t = text::trim(*s);
    if (!t.empty()) out.emplace_back(t);
  };
  for (const auto& e : elements) {
    if (!live(e)) continue;
    const std::string* type = string_at(e, "type");
    if (!type || *type != "text") continue;
    const std::string* original = string_at(e, "originalText");
    // The original is preferred because the shown text may contain line breaks added by wrapping.
    // An original that is present but blank is still chosen, and then nothing is added.
    add(original ? original : string_at(e, "text"));
  }
  for (const auto& e : elements) {
    if (!live(e)) continue;
    const std::string* type = string_at(e, "type");
    if (type && *type == "frame") add(string_at(e, "name"));
  }
  return out;
}

}  // namespace rez::canvas_scene
