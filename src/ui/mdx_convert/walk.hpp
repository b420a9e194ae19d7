#pragma once
// The converter's passes over the Markdown syntax tree: the walk that finds
// what MDX would read differently and records edits of the source, and the
// conversion of the raw HTML it meets.
#include <cstdint>
#include <string>
#include <string_view>

#include "ui/mdx_convert/state.hpp"

namespace rez::mdast {
struct Node;
}

namespace rez::mdx_convert {

// Walks `node` and its children depth first. `parent` names what the node
// sits in ("none" at the root; "root", "paragraph", "heading", ... below).
void walk(ConvertState& state, const mdast::Node& node, std::string_view parent);

// Rewrites one HTML node (source range [start, end), its text `html`)
// token by token. `block`: not inside one of the phrasing parents; `root`:
// directly under the root.
void convert_html(ConvertState& state, std::uint64_t start, std::uint64_t end, std::string_view html, bool block,
                  bool root);

// The Markdown mark of a formatting tag: "**", "*", "~~", else "`".
std::string_view mark_for_tag(std::string_view name);

// Counts one more removed tag of that exact name, or adds its first entry.
void note_dropped_tag(ConvertState& state, std::uint64_t line, std::string_view name, std::string_view text);

}  // namespace rez::mdx_convert
