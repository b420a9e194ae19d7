#pragma once
// The tolerant scanner under the reading of stories files: JavaScript and
// TypeScript text (JSX included) turned into a flat token list with lines,
// brackets checked to nest, and literal values read out of token ranges.
// The text is never run; nesting is bounded, so a hostile file is one
// problem and never a deep recursion.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::component_harness {

enum class TokenKind { Word, String, Number, Regex, Template, Punct };

struct SourceToken {
  TokenKind kind = TokenKind::Punct;
  // Word: as written; String: the value after escapes; Number: as written;
  // Regex: the pattern between the slashes (flags dropped); Template: empty.
  std::string text;
  // Punct: the one character.
  char32_t ch = 0;
  int line = 1;
};

// Same kind, then the same character (Punct), always (Template) or the same
// text; the line never takes part.
bool same_token(const SourceToken& a, const SourceToken& b);
bool is_punct(const SourceToken& t, char32_t ch);
bool is_word(const SourceToken& t, std::string_view word);
// `(`, `[` or `{`.
bool is_opener(const SourceToken& t);

using Tokens = std::vector<SourceToken>;

struct ScanError {
  std::string message;
  int line = 1;
};

// Brackets and template literals open at once at most this deep.
inline constexpr std::size_t kMaxNesting = 256;

Result<Tokens, ScanError> scan_source(std::string_view source);

// The index of the token closing the opener at `start` (any closer lowers
// the depth); the last index when the list ends first, 0 for an empty list.
std::size_t group_end(const Tokens& tokens, std::size_t start);

struct LiteralProperty;

struct LiteralValue {
  enum class Kind { String, Number, Bool, Null, Array, Object, Other };
  Kind kind = Kind::Other;
  std::string text;       // String
  double number = 0;      // Number
  bool flag = false;      // Bool
  std::vector<LiteralValue> items;     // Array
  std::vector<LiteralProperty> props;  // Object
};

struct LiteralProperty {
  std::string key;
  LiteralValue value;
};

// Reads one literal at `start` (before `end`, the closer of the surrounding
// group); the value and where reading stopped (at the separating `,`, or at
// `end`).
std::pair<LiteralValue, std::size_t> read_literal(const Tokens& tokens, std::size_t start, std::size_t end);

// The properties of an object literal, from its first inner token to its `}`.
std::vector<LiteralProperty> read_properties(const Tokens& tokens, std::size_t start, std::size_t end);

// The first property with the key, or null.
const LiteralProperty* find_property(const std::vector<LiteralProperty>& props, std::string_view key);

}  // namespace rez::component_harness
