/*
 * Parses query values strictly: surrounding spaces, a minus sign or other capitalisation are
 * refused. Failures come back as sentences, not exceptions.
 */
#include "terminals/terminals/query.hpp"

namespace rez::terminals {

Result<std::uint64_t, std::string> query_u64(std::string_view value) {
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    n = n * 10 + d;
  }
  return n;
}

Result<bool, std::string> query_bool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace rez::terminals
