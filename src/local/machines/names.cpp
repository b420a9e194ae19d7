/*
 * Checks, quotes and builds the names that machines and snapshots go by. The functions share no
 * state, and a generated snapshot name fits the rule that check_snapshot_name() applies.
 */
#include "local/machines/names.hpp"

#include <algorithm>
#include <cstdint>

namespace rez::machines {

Result<std::string, api::CodedApiError> check_snapshot_name(std::string_view name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  // Emptiness is tested first because front() needs a character, and all_of accepts an empty name.
  if (name.empty() || name.size() > 64 || name.front() == '.' || !allowed)
    return std::unexpected(api::CodedApiError{
        400, "bad_request",
        std::string(name) + " is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)", {}});
  return std::string(name);
}

std::string quoted_name(std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // One past the last Unicode code point, so it can stand for "not a control character".
    std::uint32_t control = 0x110000;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    // UTF-8 writes U+0080 to U+009F as C2 and a second byte equal to the code point. Taking that
    // byte advances i, so it is not output again.
    if (c < 0x20 || c == 0x7f) control = c;
    else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      control = static_cast<unsigned char>(name[++i]);  // a C1 control, two bytes in UTF-8
    if (control == 0x110000) {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u{";
    if (control >= 16) out += hex[control >> 4];
    out += hex[control & 15];
    out += '}';
  }
  out += '"';
  return out;
}

std::string generated_snapshot_name(std::string_view rfc3339) {
  std::string out = "snap-";
  for (const char c : rfc3339) {
    if (c == ':' || c == '-' || c == 'Z') continue;
    out += c == 'T' ? '-' : c;
  }
  return out;
}

std::string machine_label(const std::map<std::string, std::string>& labels) {
  const auto it = labels.find("user.rez.machine");
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace rez::machines
