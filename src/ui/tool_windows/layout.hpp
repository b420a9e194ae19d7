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
// The keeping form a named layout is stored and applied in: normalised
// against the default layout, with `stashed` and `lastActive` null (a stash
// and the last active window stay with their project).
json::Value for_keeping(const json::Value& layout);

// 1 to 40 characters (Unicode scalar values), no white space at either end,
// no control character (below 32, or 127 to 159). Nothing is trimmed.
bool valid_layout_name(std::string_view name);

// A partial change merged into a base layout key by key (a window put into
// a slot leaves the slot where it stood; a null map entry removes it, a
// null slot empties it), then normalised against the base.
json::Value merge_patch(const json::Value& base, const json::Value& patch);
// Hide all: every shown window put away (and remembered), or, when
// something is put away, brought back.
json::Value toggle_hide_all(const json::Value& layout);

}  // namespace rez::tool_windows
