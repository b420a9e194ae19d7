#pragma once
// How a JSON reader reports the first failure: its message, its category,
// its line and column, and the path of the failing value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rez::json {

// Data: well-formed JSON that does not fit; Syntax: broken JSON or nesting
// too deep; Eof: the text ends inside a value.
enum class Category : std::uint8_t { Data, Syntax, Eof, Io };

// One step from the top of a document to the failing value.
struct Segment {
  enum class Kind : std::uint8_t { Key, Index, Variant, Unknown };
  Kind kind = Kind::Unknown;
  std::string key;  // Key and Variant
  std::size_t index = 0;
  bool operator==(const Segment&) const = default;
};

struct ReadError {
  // Compiled once (reader.cpp): every record's entry points hold one.
  ReadError();
  ~ReadError();
  ReadError(const ReadError&);
  ReadError(ReadError&&) noexcept;
  ReadError& operator=(const ReadError&);
  ReadError& operator=(ReadError&&) noexcept;

  std::string message;
  std::size_t line = 0;  // from 1; 0 when the error has no position
  std::size_t column = 0;
  Category category = Category::Data;
  std::vector<Segment> path;  // from the top of the document

  bool has_position() const { return line != 0; }
  // "<message> at line L column C", or the message alone without a position.
  std::string text() const;
  // "targets[0].name"; "." for an empty path.
  std::string path_text() const;
  // "<path>: <text>", without the path when it is empty or only unknown steps.
  std::string detail() const;
};

}  // namespace rez::json
