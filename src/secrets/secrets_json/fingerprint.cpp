// Fingerprints and presence of the named credentials.
#include <cstdio>

#include "base/hash/hash.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::secrets_json {

// The shift leaves the upper 32 bits, and %08x keeps leading zeros, so 0x1f prints as 0000001f.
// Nine bytes hold eight digits and the terminator.
std::string fingerprint_of(std::string_view bytes) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(hash::fnv1a64(bytes) >> 32));
  return out;
}

std::optional<std::string> fingerprint(std::string_view name) {
  auto v = lookup(name);
  if (!v) return std::nullopt;
  return fingerprint_of(*v);
}

bool env_is_set(std::string_view name) { return env_value(name).has_value(); }

// Ignores the environment. A value of blanks alone counts as none; any other is returned
// untrimmed.
std::optional<std::string> file_value(std::string_view name) {
  const auto values = read_cached();
  auto it = values.find(std::string(name));
  if (it == values.end() || text::trim(it->second).empty()) return std::nullopt;
  return it->second;
}

}  // namespace rez::secrets_json
