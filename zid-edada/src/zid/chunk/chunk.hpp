#pragma once
// Cutting code, plain text and Markdown into chunks of at most a number of
// characters for the search index, and the one-line context header callers
// put in front of a chunk. No cutter fails: an empty or all-white text gives
// no chunk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zid/tree/tree.hpp"

namespace rez::chunk {

// A piece of a source file and its 1-based line span (end inclusive).
struct CodeChunk {
  std::string text;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  bool operator==(const CodeChunk&) const = default;
};

// A piece of a Markdown document and the titles of the headings that
// enclose its start, outermost first, joined with " > ".
struct DocChunk {
  std::string text;
  std::string heading_path;
  bool operator==(const DocChunk&) const = default;
};

// A heading: the byte offset of its line's start, its level (1-6), its title.
struct Heading {
  std::uint64_t offset = 0;
  std::uint32_t level = 0;
  std::string title;
};

// Cut along the language's syntax tree; when the runtime refuses the
// grammar, 60-line windows overlapping by 8 lines.
std::vector<CodeChunk> chunk_code(std::string_view source, tree::Language lang, std::size_t capacity);
// The same over a text already parsed.
std::vector<CodeChunk> chunk_code(const tree::SourceTree& tree, std::size_t capacity);
// Cut at runs of line breaks, then sentences, words, graphemes, characters.
std::vector<std::string> chunk_text(std::string_view text, std::size_t capacity);
// Cut at sections under headings, then blocks, then as plain text.
std::vector<DocChunk> chunk_markdown(std::string_view text, std::size_t capacity);
// The same pieces as views into the text (valid while it is), for a caller
// that copies each piece once into a chunk of its own.
struct DocPiece {
  std::string_view text;
  std::string heading_path;
};
std::vector<DocPiece> markdown_pieces(std::string_view text, std::size_t capacity);

// "[kind · title · k=v ...]\n"; nothing is escaped.
std::string context_header(std::string_view kind, std::string_view title,
                           const std::vector<std::pair<std::string, std::string>>& pairs);

// The headings of a document outside fenced blocks, in document order.
std::vector<Heading> find_headings(std::string_view text);
// The heading path at a byte offset.
std::string heading_path(const std::vector<Heading>& headings, std::uint64_t offset);

// The line windows of the code fallback (exposed for its tests).
std::vector<CodeChunk> chunk_lines(std::string_view source);

}  // namespace rez::chunk
