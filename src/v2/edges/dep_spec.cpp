/*
 * Converts a dependency's type and lag to and from their short notation. render drops what is
 * default, so FS without a lag becomes the empty text, and parse reads empty text back as the
 * default Spec; for the four known types the two undo each other.
 */
#include "v2/edges/dep_spec.hpp"

#include <array>
#include <charconv>

#include "base/text/text.hpp"

namespace rez::dep_spec {

namespace {

constexpr std::array<std::string_view, 4> kTypes{"FS", "SS", "FF", "SF"};

// False for a UTF-8 continuation byte, whose top bits are 10.
bool starts_char(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

std::string render(std::string_view type, std::int64_t lag) {
  if (type == "FS" && lag == 0) return "";
  if (lag == 0) return std::string(type);
  if (lag > 0) return std::string(type) + "+" + std::to_string(lag) + "d";
  // The absolute value of the most negative lag does not fit: write its digits as they are.
  std::string digits = std::to_string(lag);
  return std::string(type) + "-" + digits.substr(1) + "d";
}

Result<Spec, std::string> parse(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return Spec{};
  const std::string whole(t);
  const auto type_error = [&] {
    return std::unexpected("'" + whole + "': a dependency type is one of FS, SS, FF, SF");
  };
  // Two ASCII bytes and then the start of a character are required, so cutting after the second
  // byte cannot split a multi-byte character.
  if (t.size() < 2 || !starts_char(t[0]) || !starts_char(t[1]) ||
      (t.size() > 2 && !starts_char(static_cast<unsigned char>(t[2]))) || static_cast<unsigned char>(t[0]) >= 0x80 ||
      static_cast<unsigned char>(t[1]) >= 0x80)
    return type_error();
  std::string head{t.substr(0, 2)};
  for (char& c : head)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool known = false;
  for (auto k : kTypes) known = known || head == k;
  if (!known) return type_error();
  std::string_view rest = text::trim(t.substr(2));
  if (rest.empty()) return Spec{head, 0};
  if (rest.back() == 'd') rest.remove_suffix(1);
  std::string num;
  // Spaces inside the lag go too: "+ 2 d" has lost its d above and becomes "+2".
  for (char c : rest)
    if (c != ' ') num += c;
  std::string_view digits = num;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const auto lag_error = std::unexpected("'" + whole + "': the lag is a whole number of days, like +2d or -1d");
  // One sign has been taken off by now, so the second one in "+-2d" fails here.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return lag_error;
  std::int64_t lag = 0;
  // from_chars accepts a minus but no plus. Parsing with the minus in place also lets the most
  // negative lag through, whose digits alone would overflow. For "1.5" it stops at the point,
  // short of the end, and the lag is refused.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  auto [p, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), lag);
  if (ec != std::errc() || p != signed_digits.data() + signed_digits.size()) return lag_error;
  return Spec{head, lag};
}

}  // namespace rez::dep_spec
