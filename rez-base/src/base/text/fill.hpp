#pragma once
// Two small readings and writings of text shared across the tree: a
// pattern's "{}" slots filled in turn, and one hexadecimal digit's value.
#include <initializer_list>
#include <string>
#include <string_view>

namespace rez::text {

// The pattern with each "{}" replaced by the next value in turn; a "{}"
// past the last value stays as it is.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);
// The value of one hexadecimal digit of either case; -1 for any other byte.
int hex_digit(char c);

}  // namespace rez::text
