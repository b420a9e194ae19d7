#pragma once
// Unsigned decimal numbers read under a bound, with the reason a text is
// none: the one reading of text::parse_u64 and of the query decoder's
// integer fields.
#include <cstdint>
#include <optional>
#include <string_view>

namespace rez::text {

// Why a text is no unsigned decimal number: it is empty, a character is no
// digit (a sign alone counts as one), or the number passes its bound.
enum class UnsignedFault : std::uint8_t { Empty, InvalidDigit, TooLarge };

// The unsigned decimal number that is the whole text, at most `max`: an
// optional "+" and at least one ASCII digit. The digits are read from the
// left, so a wrong character or a step past `max`, whichever comes first, is
// the fault. Sets `out` and gives none, or gives the fault.
std::optional<UnsignedFault> read_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out);
// The same of bare digits, no sign: the empty text has no digit
// (InvalidDigit).
std::optional<UnsignedFault> read_digits(std::string_view digits, std::uint64_t max, std::uint64_t& out);

}  // namespace rez::text
