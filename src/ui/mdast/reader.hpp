#pragma once
// What the parts of the reader share: the text a scanner reads (pieces of
// the source joined by line feeds, with a way to ask for one more line),
// the failure that ends a reading, and the JSX tag and expression scanners
// both the block and the inline phase call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/mdast/mdast.hpp"

namespace rez::mdast::detail {

// Ends a reading; caught by `parse`, never leaves it.
struct Failure {
  ParseError error;
};

[[noreturn]] void fail(ErrorKind kind, std::size_t offset, std::string detail = {});

// Bytes assembled from slices of the source. Piece i starts at content
// index `pieces[i].content` and source offset `pieces[i].source`; between
// two pieces sits one "\n" of the content that stands for the line break
// (source offset: the end of the earlier piece).
struct Piece {
  std::size_t content = 0;
  std::size_t source = 0;
  std::size_t length = 0;
};

class Content {
 public:
  std::string bytes;
  std::vector<Piece> pieces;
  // Asked for one more line when a scanner reads past the end; answers
  // false when there is none. Absent for a closed text.
  std::function<bool(Content&)> more;

  void add_line(std::string_view source, std::size_t start, std::size_t end);
  // The byte at `i`, or -1 past the end (after asking for more).
  int at(std::size_t i) {
    while (i >= bytes.size()) {
      if (!more || !more(*this)) return -1;
    }
    return static_cast<unsigned char>(bytes[i]);
  }
  std::size_t source_of(std::size_t i) const;
  std::size_t size() const { return bytes.size(); }
  // The source offset just past content index `i - 1`: the end of a span.
  std::size_t source_end(std::size_t i) const;
};

// One JSX tag as read from a text.
struct Tag {
  bool closing = false;
  bool self_closing = false;
  std::optional<std::string> name;  // none for a fragment
  std::vector<Attribute> attributes;
  std::size_t start = 0;  // content index of "<"
  std::size_t end = 0;    // content index just past ">"
  // "<Name>" or "<>", and "</Name>" for a closing tag
  std::string abbreviated() const;
};

// Reads the tag whose "<" is at content index `at`. Fails the reading for
// text that cannot be a tag.
Tag scan_tag(Content& text, std::size_t at, const Hooks& hooks);

// Reads the expression whose "{" is at content index `at`: braces are
// counted, and at each "}" that balances them the hook judges the text
// between; a `NotYet` answer reads on. Returns the index just past the
// closing "}" and sets `value`. Fails with `OpenExpression` when the text
// ends first.
std::size_t scan_expression(Content& text, std::size_t at, ExpressionKind kind, const Hooks& hooks,
                            std::string& value);

// JavaScript identifier classes, with every non-ASCII byte taken as a
// letter.
inline bool id_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c >= 0x80;
}
inline bool id_cont(int c) { return id_start(c) || (c >= '0' && c <= '9'); }

// Character references: the UTF-8 of `&name;`, `&#N;` or `&#xH;` starting
// at `s[0] == '&'`; the length read, 0 when it is none.
std::size_t decode_reference(std::string_view s, std::string& out);
// Backslash escapes and character references of a destination, title,
// info string or attribute value, decoded.
std::string unescape(std::string_view s, bool escapes);
void append_utf8(std::string& out, std::uint32_t cp);
inline bool ascii_punct(int c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}
// A link label as its identifier: white space collapsed, trimmed, case
// folded (ASCII and the common Latin-1 and Greek letters).
std::string normalize_label(std::string_view label);

// A link destination at s[i]: decoded into `out`; the index past it, or
// npos. A link title at s[i] ('"', '\'' or '('): likewise.
std::size_t scan_destination(std::string_view s, std::size_t i, std::string& out);
std::size_t scan_title(std::string_view s, std::size_t i, std::string& out);

// The definitions of one document by identifier, for the inline phase.
struct Definitions {
  std::vector<std::string> links;      // identifiers of link definitions, sorted
  std::vector<std::string> footnotes;  // identifiers of footnote definitions, sorted
  bool has_link(std::string_view id) const;
  bool has_footnote(std::string_view id) const;
};

// The inline phase: the phrasing content of a paragraph, heading or cell.
// The JSX flow elements open around a paragraph, outermost first (name,
// offset of "<"): a closing tag inside the paragraph that names one of them
// is told apart from one that closes nothing.
struct FlowContext {
  std::string_view source;
  std::vector<std::pair<std::optional<std::string>, std::size_t>> open;
};

// `nodes` counts the nodes of the whole tree made so far.
std::vector<Node> parse_inlines(Content& text, const Options& options, const Hooks& hooks,
                                const Definitions& defs, std::size_t depth, std::size_t& nodes,
                                const FlowContext* flow = nullptr);
// Counts one more node of the tree; fails the reading past the limit.
void count_node(std::size_t& nodes, const Options& options, std::size_t offset);

}  // namespace rez::mdast::detail
