#pragma once
// The streaming JSON text reader under parse() and the record readers. It
// reads straight from the input buffer, keeps a depth budget of 128 and
// reports the first failure with its message, category, line and column,
// and the path of the failing value (filled in while the failure passes out
// through the enclosing values).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"

namespace rez::json {

// Messages of broken JSON.
enum class Syntax : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};
std::string_view syntax_message(Syntax s);

// A number as read from the text: non-negative integers as U64, negative
// ones as I64, anything with a fraction or an exponent (and -0, and
// integers beyond the 64-bit ranges) as F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a wrong-kind message says was found ("integer `5`", "map", ...).
std::string found_text(const Number& n);
std::string found_text(const Value& v, std::string_view null_text = "null");
std::string found_string_text(std::string_view s);
std::string found_bool_text(bool b);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

class TextIn {
 public:
  explicit TextIn(std::string_view text) : text_(text) {}
  TextIn(const TextIn&) = delete;
  TextIn& operator=(const TextIn&) = delete;

  std::string_view text() const { return text_; }
  std::size_t index() const { return pos_; }

  // ---- bytes
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void eat() { ++pos_; }
  // Skips space, tab, line feed and carriage return; the next byte or -1.
  int peek_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return -1;
  }

  // ---- failures: each returns false so readers can `return in.fail...`.
  bool failed() const { return failed_; }
  // At the byte looked at and not consumed (the next byte, or the end).
  bool fail_peek(Syntax s);
  // After the bytes consumed so far.
  bool fail_here(Syntax s);
  // A data failure positioned where the reader stands now.
  bool fail_data_here(std::string message);
  // A data failure that takes its position later (fix_position).
  bool fail_data(std::string message);
  // Gives an error without a position the current one.
  void fix_position();
  const ReadError& error() const { return error_; }
  ReadError take_error();

  // Path steps, added while a failure passes out of the value they name.
  void note_key(std::string_view key);
  void note_index(std::size_t i);
  void note_variant(std::string_view v);
  void note_unknown();

  // ---- nesting: enter() before eating a bracket, leave() after closing it.
  bool enter() {
    if (--depth_ == 0) return fail_peek(Syntax::RecursionLimit);
    return true;
  }
  void leave() { ++depth_; }

  // ---- scalars
  // After the first letter has been eaten: the remaining letters of a literal.
  bool ident(std::string_view rest);
  // At the opening quote (not eaten). The text is borrowed from the input
  // when it holds no escapes, else decoded into a scratch buffer valid until
  // the next string is read.
  bool string(std::string_view& out);
  bool string(std::string& out);
  // At '-' or a digit (not eaten).
  bool number(Number& out);

  // ---- structure (serde-style access loops)
  // Sequences: next element? 1 yes (peek is its first byte), 0 end (']' not
  // eaten), -1 failure. `first` starts true.
  int seq_next(bool& first);
  // Maps: next key? 1 yes (peek is '"'), 0 end ('}' not eaten), -1 failure.
  int map_next(bool& first);
  // map_next and the key read: 1 key read (its ':' not eaten), 0 end, -1
  // failure with an unknown key noted on the failure's path.
  int map_key(bool& first, std::string_view& key);
  int map_key(bool& first, std::string& key);
  bool map_colon();
  // The end checks after a sequence's or map's items: eat the bracket or fail.
  // When a failure is already held, they only move past whitespace.
  bool end_seq();
  bool end_map();

 private:
  // The separator step shared by sequences and maps: the next byte after a
  // ',' (or the first item), kEnd at `close`, kFailed after a failure.
  static constexpr int kEnd = -2, kFailed = -3;
  int next_item(bool& first, char close, Syntax eof, Syntax expected_separator);
  // A number's fraction and exponent, each optional, after its integer part.
  bool number_tail();

 public:

  // A value of the wrong kind at the next byte: reads the scalar (or looks
  // at the bracket) and fails with "invalid type: <found>, expected <exp>".
  bool fail_invalid_type(std::string_view expected);

  // Any JSON value, depth counted.
  bool value(Value& out);
  // Any well-formed JSON value, passed over with an explicit stack (not
  // depth counted).
  bool skip();
  // The whole text holds nothing but whitespace after this point.
  bool end();

 private:
  bool fail(std::size_t p, std::string message, Category c);
  bool parse_escape(std::string& scratch);
  bool unicode_escape(std::string& scratch);
  bool hex4(std::uint16_t& out);
  bool skip_string();
  bool skip_number();
  bool number_tail(bool positive, std::uint64_t significand, std::size_t start, Number& out);
  bool float_text(bool positive, std::size_t start, Number& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 128;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
  std::vector<char> stack_;
};

}  // namespace rez::json
