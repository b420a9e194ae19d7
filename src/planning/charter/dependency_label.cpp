/*
 * Writes a dependency's type and day lag as a short label and reads such a label back, so FS with
 * 2 becomes "FS+2d" and returns as FS and 2. The reader refuses the empty label that plain FS is
 * written as, so callers handle that one themselves.
 */
#include "planning/charter/dependency_label.hpp"

#include <cctype>
#include <charconv>

#include "base/text/text.hpp"

namespace rez::charter {

std::string dependency_label(std::string_view type, std::int64_t lag) {
  if (lag == 0) return type == "FS" ? std::string() : std::string(type);
  // Negated as unsigned, since the magnitude of the lowest 64-bit value does not fit the signed
  // type.
  const std::uint64_t size = lag < 0 ? 0 - static_cast<std::uint64_t>(lag) : static_cast<std::uint64_t>(lag);
  return std::string(type) + (lag < 0 ? "-" : "+") + std::to_string(size) + "d";
}

Result<std::pair<std::string, std::int64_t>> parse_dependency_label(std::string_view label) {
  const std::string_view t = text::trim(label);
  const std::string shown(t);
  std::string type;
  for (std::size_t i = 0; i < t.size() && i < 2; ++i) type += static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
  if (type != "FS" && type != "SS" && type != "FF" && type != "SF")
    return fail("'" + shown + "': a dependency type is one of FS, SS, FF, SF");
  // The type check above has proved there are two characters to skip.
  std::string rest(text::trim(t.substr(2)));
  if (rest.empty()) return std::pair{type, std::int64_t{0}};
  if (rest.back() == 'd' || rest.back() == 'D') rest.pop_back();
  std::string digits;
  for (char c : rest)
    if (c != ' ') digits += c;
  // from_chars takes a minus sign but no plus.
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  std::int64_t lag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), lag);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.front() == '-' && digits.size() > 1 && digits[1] == '+'))
    return fail("'" + shown + "': the lag is a whole number of days, like +2d or -1d");
  return std::pair{type, lag};
}

}  // namespace rez::charter
