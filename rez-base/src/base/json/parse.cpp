/*
 * Runs a TextIn over the text to build a Value, and turns the reader's error into a ParseError.
 */
#include "base/json/parse.hpp"

#include "base/json/reader.hpp"

namespace rez::json {

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {
// The path and the category are dropped here.
ParseError to_parse_error(TextIn& in) {
  ReadError e = in.take_error();
  return ParseError{std::move(e.message), e.line, e.column};
}
}  // namespace

Result<Value, ParseError> parse(std::string_view text) {
  TextIn in(text);
  Value v;
  // end() runs only after a value was read, which keeps the first failure.
  if (!in.value(v) || !in.end()) return fail_with(to_parse_error(in));
  return v;
}

Result<Value, ParseError> parse_prefix(std::string_view text, std::size_t* consumed) {
  TextIn in(text);
  Value v;
  if (!in.value(v)) return fail_with(to_parse_error(in));
  // On failure *consumed is left as it was.
  if (consumed) *consumed = in.index();
  return v;
}

}  // namespace rez::json
