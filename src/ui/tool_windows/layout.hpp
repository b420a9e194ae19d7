#pragma once
// The tool-window layout record: where the desktop window shows its tool
// windows in its six slots (left, left-split, right, right-split, bottom,
// bottom-split), the sizes and splits of the sides, what Hide all put away
// and the window active last. Every layout the service keeps or returns is
// normalised first: a wrong piece is dropped, a number clamped, a window
// doubled across slots kept in the first; a wrong version gives the fallback.
// The service keeps no list of windows: it checks only the form of an id.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::tool_windows {

// 1 to 64 bytes: an ASCII letter or digit, then letters, digits, - . : _
bool valid_window_id(std::string_view id);
std::optional<std::string> window_id_of(const json::Value* v);
// A JSON number rounded half away from zero, saturated, clamped to [lo, hi].
std::optional<std::int64_t> clamp_number(const json::Value* v, std::int64_t lo, std::int64_t hi);
// The six slots in order, each a window id not taken by an earlier slot.
json::Value visible_slots(const json::Value* v);

json::Value normalize_layout(const json::Value& input, const json::Value& fallback);
json::Value empty_layout();
// nav.projects on the left, views on the right.
json::Value default_layout();
// The empty layout with these windows in the slots left, right and bottom.
json::Value layout_with(std::optional<std::string_view> left, std::optional<std::string_view> right,
                        std::optional<std::string_view> bottom);
// Default, Review, Agents and Focus, in that order.
std::vector<std::pair<std::string, json::Value>> shipped_layouts();

// The layout of that exact name: a shipped one first, else one kept in the
// tool-windows file's `named` map, normalised against the default layout.
std::optional<json::Value> named_layout(const json::Value& file, std::string_view name);
// The layout as it is sent to the window when applied: normalised, with
// `stashed` and `lastActive` null.
json::Value layout_json(const json::Value& layout);

}  // namespace rez::tool_windows
