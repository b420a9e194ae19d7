#pragma once
// Fractional ranks: short texts over the 62 digits
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" that order
// list items by byte-wise comparison. An item placed between two others gets
// a rank between theirs; nothing else is renumbered. The first rank is "a0".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::store::rank {

inline constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A rank strictly between a and b (none: no neighbour on that side).
Result<std::string> key_between(std::optional<std::string_view> a, std::optional<std::string_view> b);
// n ranks in increasing order, all strictly between a and b.
Result<std::vector<std::string>> n_keys_between(std::optional<std::string_view> a,
                                                std::optional<std::string_view> b, std::size_t n);

// ASCII, every character one of the 62 digits, and validate accepts it.
bool is_valid(std::string_view key);
Status validate(std::string_view key);
Result<std::string_view> integer_part(std::string_view key);
// The next or previous integer part; none at the end of the range.
Result<std::optional<std::string>> increment_integer(std::string_view x);
Result<std::optional<std::string>> decrement_integer(std::string_view x);
// Digits strictly between a and b read as fractions (b none: no upper bound).
Result<std::string> midpoint(std::string_view a, std::optional<std::string_view> b);

}  // namespace rez::store::rank
