// The three cutters and the context header.
#include "zid/chunk/chunk.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "zid/chunk/splitter.hpp"

namespace rez::chunk {

namespace {

bool chunk_blank(std::string_view t) { return text::trim(t).empty(); }

std::uint64_t chunk_newlines(std::string_view t) {
  return static_cast<std::uint64_t>(std::count(t.begin(), t.end(), '\n'));
}

}  // namespace

// Each window takes up to 60 lines and the next begins 8 lines before its end, so 61 lines give
// 1-60 and 53-61. Lines are joined with a plain '\n' and none follows the last.
std::vector<CodeChunk> chunk_lines(std::string_view source) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < source.size();) {
    std::size_t nl = source.find('\n', at);
    std::string_view line = source.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Dropping the '\r' makes a CRLF source give the same chunk text as an LF one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<CodeChunk> out;
  const std::size_t n = lines.size();
  if (n == 0) return out;
  for (std::size_t d = 0;;) {
    std::size_t e = d + 60, m = std::min(n, e);
    std::string text;
    for (std::size_t i = d; i < m; ++i) {
      if (i > d) text += '\n';
      text += lines[i];
    }
    out.push_back(CodeChunk{std::move(text), d + 1, m});
    // Without this stop, a source of exactly 60 lines would get a second window holding only the 8
    // overlapping lines.
    if (e >= n) break;
    // Here m is d + 60, so each step advances 52 lines; the d + 1 floor guarantees progress
    // whatever the window and overlap sizes.
    d = std::max(m < 8 ? 0 : m - 8, d + 1);
  }
  return out;
}

std::vector<CodeChunk> chunk_code(const tree::SourceTree& tree, std::size_t capacity) {
  const std::string_view source = tree.source();
  if (chunk_blank(source)) return {};
  auto pieces = split_code(tree, capacity);
  std::vector<CodeChunk> out;
  out.reserve(pieces.size());
  std::size_t counted_to = 0;
  std::uint64_t line = 1;
  for (const auto& p : pieces) {
    line += chunk_newlines(source.substr(counted_to, p.offset - counted_to));
    counted_to = p.offset;
    // A piece ends at a non-blank character, so the line breaks inside it lead exactly to its last
    // line.
    out.push_back(CodeChunk{std::string(p.text), line, line + chunk_newlines(p.text)});
  }
  return out;
}

std::vector<CodeChunk> chunk_code(std::string_view source, tree::Language lang, std::size_t capacity) {
  if (chunk_blank(source)) return {};
  // A grammar the runtime refuses still gets chunks: windows of lines.
  auto tree = tree::SourceTree::parse(lang, source);
  if (!tree) return chunk_lines(source);
  return chunk_code(*tree, capacity);
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t capacity) {
  std::vector<std::string> out;
  if (chunk_blank(text)) return out;
  for (const auto& p : split_text(text, capacity)) out.emplace_back(p.text);
  return out;
}

std::vector<Heading> find_headings(std::string_view text) {
  std::vector<Heading> out;
  bool fence = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fence = !fence;
    } else if (!fence) {
      std::size_t h = 0;
      while (h < line.size() && line[h] == '#') ++h;
      // One to six '#' need white space after them: "#NoSpace" and a bare "##" are ordinary text.
      if (h >= 1 && h <= 6 && h < line.size() &&
          (line[h] == ' ' || line[h] == '\t' || line[h] == '\n' || line[h] == '\f' || line[h] == '\r')) {
        // "## Setup ##" becomes "Setup ##", then "Setup " once the closing marks go, and the
        // second trim gives "Setup".
        std::string_view title = text::trim(line.substr(h));
        while (!title.empty() && title.back() == '#') title.remove_suffix(1);
        out.push_back(Heading{at, static_cast<std::uint32_t>(h), std::string(text::trim(title))});
      }
    }
    at = next;
  }
  return out;
}

// The stack holds the open headings, each of a deeper level than the one below it. Headings must
// be in document order, because the scan stops at the first one past the offset. After A (level 1)
// and B (level 2), C (level 2) pops B and leaves "A > C".
std::string heading_path(const std::vector<Heading>& headings, std::uint64_t offset) {
  std::vector<const Heading*> stack;
  for (const auto& h : headings) {
    if (h.offset > offset) break;
    while (!stack.empty() && stack.back()->level >= h.level) stack.pop_back();
    stack.push_back(&h);
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += " > ";
    out += stack[i]->title;
  }
  return out;
}

std::vector<DocPiece> markdown_pieces(std::string_view text, std::size_t capacity) {
  std::vector<DocPiece> out;
  if (chunk_blank(text)) return out;
  const auto headings = find_headings(text);
  const auto pieces = split_markdown(text, capacity);
  out.reserve(pieces.size());
  // A piece that starts with a heading has it in its own path, since the heading's offset is never
  // later than the piece's.
  for (const auto& p : pieces) out.push_back(DocPiece{p.text, heading_path(headings, p.offset)});
  return out;
}

std::vector<DocChunk> chunk_markdown(std::string_view text, std::size_t capacity) {
  std::vector<DocChunk> out;
  for (auto& p : markdown_pieces(text, capacity)) out.push_back(DocChunk{std::string(p.text), std::move(p.heading_path)});
  return out;
}

std::string context_header(std::string_view kind, std::string_view title,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  out += kind;
  out += " \u00b7 ";
  out += title;
  for (const auto& [k, v] : pairs) {
    out += " \u00b7 ";
    out += k;
    out += '=';
    out += v;
  }
  out += "]\n";
  return out;
}

}  // namespace rez::chunk
