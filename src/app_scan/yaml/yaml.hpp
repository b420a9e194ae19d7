#pragma once
// The application scanner's own YAML subset reader: block mappings and dash
// sequences by indentation, inline flow values, quoted and block scalars;
// anchors, tags, directives and document markers are ignored. Every mapping
// key keeps the lines its entry spans, so that what a parser finds can point
// at the lines where it is declared. The reader is bounded (the line limits
// of split_lines, 40 block levels, 6 flow levels, 500 flow pieces) and never
// throws on any text: what it cannot take yields nothing.
//
// The line tools the structure parsers share with it live here as well
// (split_lines, unquote, split_key_value, block_scalar_header, the dash-item
// helpers); the parsers module uses them under its own namespace.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::yaml {

struct Entry;

struct Value {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string text;             // Scalar
  std::vector<Value> items;     // Sequence
  std::vector<Entry> entries;   // Mapping, in file order; a repeated key gives two entries

  bool is_null() const { return kind == Kind::Null; }
  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  // The scalar's text, else nullptr.
  const std::string* scalar() const { return kind == Kind::Scalar ? &text : nullptr; }

  static Value null();
  static Value of_scalar(std::string s);
};

struct Entry {
  std::string key;
  Value value;
  std::size_t line = 0;      // 1-based line of the key
  std::size_t end_line = 0;  // last line the entry's value reaches
};

// Below Entry: making a value destroys its vector of entries, whose
// constexpr members need Entry complete.
inline Value Value::null() { return {}; }

// One significant line of a text, made by the first pass of parse.
struct Line {
  std::string text;                  // content after the indentation, no trailing comment
  std::optional<std::string> block;  // a block scalar starting on this line
  std::size_t indent = 0;
  std::size_t line = 0;
  std::size_t end_line = 0;
};

// ---- line tools shared with the structure parsers

// A leading U+FEFF is dropped; lines end at "\n" and lose a trailing "\r";
// at most 20,000 lines and about 2,000,000 bytes; a line of more than 10,000
// characters comes back empty so later line numbers stay true.
std::vector<std::string> split_lines(std::string_view text);
// Trimmed; the inside of a double-quoted text with \" and \\ undone, or of a
// single-quoted one with '' undone; otherwise the trimmed text.
std::string unquote(std::string_view text);

struct KeyValue {
  std::string key;
  std::string value;
};
// "key: value" of one line of YAML content, or nothing when it is no key line.
std::optional<KeyValue> split_key_value(std::string_view line);
// '|' or '>' when the trimmed text is a block scalar header.
std::optional<char> block_scalar_header(std::string_view text);
// Exactly "-", or "-" followed by a space or a tab.
bool is_dash_item(std::string_view text);
// The marker's width (the dash and the white space after it) and the rest.
std::pair<std::size_t, std::string_view> split_dash_item(std::string_view text);

// ---- the reader

// A Mapping or a Sequence, or nothing (a tab in an indentation, no
// significant line, a top level that is a scalar or empty).
std::optional<Value> parse(std::string_view text);
Value parse_block(std::vector<Line>& lines, std::size_t& cursor, std::size_t indent, int depth);
Value parse_sequence(std::vector<Line>& lines, std::size_t& cursor, std::size_t indent, int depth);
Value flow_value(std::string_view text, std::size_t line, int depth);
std::vector<std::string> split_flow_items(std::string_view inside);
std::optional<Entry> flow_pair(std::string_view piece, std::size_t line, int depth);

// ---- reading a tree

// The first entry with that key when the value is a mapping; else nullptr.
const Value* lookup(const Value* value, std::string_view key);
const Value* lookup(const Value& value, std::string_view key);
const Entry* lookup_entry(const Value& value, std::string_view key);
// A scalar gives itself, a sequence its scalar elements, a mapping its keys
// in document order, anything else nothing.
std::vector<std::string> strings(const Value* value);

}  // namespace rez::yaml
