#pragma once
// The text splitter under the three cutters: boundaries ranked from the
// largest semantic unit down, and each chunk cut at the largest rank whose
// first piece fits, taking as many whole pieces of that rank as fit.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zid/tree/tree.hpp"

namespace rez::chunk {

enum class SplitKind : std::uint8_t { Text, Markdown, Code };

struct Piece {
  std::size_t offset = 0;  // byte offset of the (trimmed) chunk in the text
  std::string_view text;
};

// Chunks of at most `capacity` characters in document order. Plain-text
// chunks are trimmed at both ends; Markdown and code chunks that span lines
// keep their first line's indentation (only line breaks go at the start).
// Code is cut along its parsed syntax tree.
std::vector<Piece> split_text(std::string_view text, std::size_t capacity);
std::vector<Piece> split_markdown(std::string_view text, std::size_t capacity);
std::vector<Piece> split_code(const tree::SourceTree& tree, std::size_t capacity);

}  // namespace rez::chunk
