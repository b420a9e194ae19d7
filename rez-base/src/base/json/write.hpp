#pragma once
// JSON text from a Value. The compact form has no whitespace at all; the
// pretty form indents by two spaces and writes "key": value. Object members
// come out in their stored order. Floats are written in their shortest
// round-trip form with ".0" kept on whole values and exponent forms such as
// 1e16 and 1.5e-7; a float that is not finite is written as null.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::json {

// Appends JSON text to a string, writing into the string's own storage and
// growing it in large steps; the string is trimmed to what was written when
// the TextOut goes away. The record writers put their text out through one.
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s), len_(s.size()), cap_(s.size()), data_(s.data()) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { s_.resize(len_); }

  // Room for n more bytes: write them at the pointer, then advance(n).
  char* reserve(std::size_t n) {
    if (len_ + n > cap_) [[unlikely]]
      grow(n);
    return data_ + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  void put(char c) {
    if (len_ + 1 > cap_) [[unlikely]]
      grow(1);
    data_[len_++] = c;
  }
  void put(const char* p, std::size_t n) {
    std::memcpy(reserve(n), p, n);
    len_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }

  // The compact form of a value; a string literal (as quote() writes it);
  // numbers as the compact form writes them.
  void value(const Value& v);
  void string(std::string_view s);
  void i64(std::int64_t i);
  void u64(std::uint64_t u);
  void f64(double d);
  void boolean(bool b) {
    if (b) put("true", 4);
    else put("false", 5);
  }
  void null() { put("null", 4); }

 private:
  void grow(std::size_t n);
  std::string& s_;
  std::size_t len_, cap_;
  char* data_;
};

std::string write(const Value& v);
// The length of write(v), counted without writing the text.
std::size_t written_size(const Value& v);
std::string write_pretty(const Value& v);
// Appends the compact form to out.
void write_to(std::string& out, const Value& v);
// Appends the pretty form to out.
void write_pretty_to(std::string& out, const Value& v);

// A JSON string literal: the text between double quotes with \" \\ \n \r \t
// \b \f, other control characters as \u00xx (lower-case hex); well-formed
// UTF-8 kept as it is; each maximal ill-formed subpart of the bytes written
// as one U+FFFD (as text::lossy_utf8 does), so every string and key this
// writer puts out is valid UTF-8.
std::string quote(std::string_view s);
void quote_to(std::string& out, std::string_view s);

// The shortest text that reads back as the same double: plain decimal for
// magnitudes from 1e-5 up to (not including) 1e16, exponent form otherwise;
// whole values keep ".0" ("20.0", "-0.0"). NaN and infinities give "null".
std::string format_f64(double d);
void format_f64_to(std::string& out, double d);

}  // namespace rez::json
