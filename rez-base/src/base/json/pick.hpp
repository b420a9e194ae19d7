#pragma once
// A few members of a JSON object without building the rest. pick() reads
// the whole text as parse() reads it (the same failures at the same places,
// the same depth limit) but keeps only the values of the keys asked for, as
// views of their text; everything else is checked and passed over. A key
// given twice keeps its last value, as parse() keeps it.
//
// The views (Raw) are only ever made over text that has been found well
// formed, so what lies inside them is reached without checking it again:
// the members of an object, the elements of an array, a string decoded, or
// the value built. A Raw borrows the text pick() was given.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::json {

class Raw {
 public:
  Raw() = default;  // absent
  bool present() const { return !text_.empty(); }
  explicit operator bool() const { return present(); }
  // The value's text, from its first byte to its last.
  std::string_view text() const { return text_; }

  bool is_object() const { return first() == '{'; }
  bool is_array() const { return first() == '['; }
  bool is_string() const { return first() == '"'; }
  bool is_true() const { return text_ == "true"; }
  // A string equal to s once its escapes are decoded.
  bool is_string(std::string_view s) const;
  // A string's decoded text; none for any other value (or when absent).
  std::optional<std::string> string() const;
  // The value built as parse() builds it; null when absent.
  Value value() const;

  // An object's members by key, as pick() finds them; false (and every
  // out absent) when this is not an object.
  bool pick(std::span<const std::string_view> keys, std::span<Raw> out) const;

  // An array's elements in order: `Raw e; for (auto it = a.elements(); it.next(e);)`.
  // Nothing when this is not an array.
  class Elements {
   public:
    bool next(Raw& out);

   private:
    friend class Raw;
    explicit Elements(std::string_view array) : text_(array) {}
    std::string_view text_;
    std::size_t pos_ = 0;
    bool first_ = true;
  };
  Elements elements() const;

 private:
  friend Result<bool, ParseError> pick(std::string_view, std::span<const std::string_view>, std::span<Raw>);
  explicit Raw(std::string_view text) : text_(text) {}
  char first() const { return text_.empty() ? '\0' : text_.front(); }
  std::string_view text_;
};

// The whole text read as parse() reads it: its failure when it does not
// parse; else true when its value is an object, with out[i] the value of
// keys[i] (absent when the object has no such key), and false for any other
// value (every out absent). keys and out have the same length.
Result<bool, ParseError> pick(std::string_view text, std::span<const std::string_view> keys, std::span<Raw> out);

}  // namespace rez::json
