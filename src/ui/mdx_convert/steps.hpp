#pragma once
// The steps of a conversion that work on the state and the trees alone:
// the edits merged and applied, the removed tags reported, the readable
// words compared; and the rule of the files that stay Markdown.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/mdx_convert/state.hpp"

namespace rez::mdast {
struct Node;
}

namespace rez::mdx_convert {

// The source with the edits applied in order of (start, end); an edit that
// starts inside one already applied is left out and reported.
std::string apply_edits(ConvertState& state);
// Merges each first-letter replacement into the first edit that starts at
// its offset, or adds it as an edit of that one byte.
void merge_first_letters(ConvertState& state);
// The readable text of a node, appended to `out`.
void collect_text(const mdast::Node& node, std::string& out);
// The words of a text, split at white space.
std::vector<std::string_view> words_of(std::string_view text);
// The difference of two readable texts, or none when their words agree
// (also when they differ only in where the words break).
std::optional<std::string> text_difference(std::string_view original, std::string_view result);

// Adds the unconverted item of each removed tag, first met first.
void report_dropped_tags(ConvertState& state);

// Why the file at `path` must stay Markdown (other programs read it by its
// .md name or place), or none. Back-slashes count as "/".
std::optional<std::string> stays_markdown(std::string_view path);

}  // namespace rez::mdx_convert
