#pragma once
// The text functions of everything pushed into an agent's context.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zid/graph/graph.hpp"

namespace rez::context {

// Control characters (U+0000–U+001F, U+007F–U+009F) become one space (none
// at the start or right after one just written), trailing white space
// trimmed; more than n characters are cut to n and "…" added.
std::string clip_text(std::string_view s, std::size_t n);
// At most `limit` bytes, cut at a character boundary, no ellipsis.
std::string_view cut_bytes(std::string_view s, std::size_t limit);
// The part of an id after its first "::", the whole id without one.
std::string_view after_scope(std::string_view id);
// "title (path:line)", "title (path)" or the bare title.
std::string node_label(const graph::NodeLite& n);
// Whether a status is in the registry's class ("done", "closed",
// "pending": exact words, no status never); any other class word matches.
bool status_in_class(std::string_view cls, const std::optional<std::string>& status);

}  // namespace rez::context
