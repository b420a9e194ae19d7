/*
 * Checks swatches and fonts held as loose JSON and returns the first fault as a message, swatches
 * before fonts. A swatch needs a hex colour and a name not yet used; a font needs a role that no
 * earlier font claimed.
 */
#include "ui/styles/styles.hpp"

#include <set>
#include <string>

namespace rez::styles {

namespace {
// An absent key and a value that is not a string both read as empty, so a swatch with no hex fails
// the colour check.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const std::string* s = m ? m->get_string() : nullptr;
  return s ? *s : std::string();
}
}  // namespace

bool is_hex_colour(std::string_view t) {
  if (t.empty() || t.front() != '#') return false;
  t.remove_prefix(1);
  // Counted after the #: #fff has 3 and #ffffff80 has 8, while #ffff with 4 is refused.
  if (t.size() != 3 && t.size() != 6 && t.size() != 8) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Status validate_palette(const std::vector<json::Value>& palette, const std::vector<json::Value>& fonts) {
  std::set<std::string> names;
  for (const json::Value& s : palette) {
    const std::string name = text_of(s, "name");
    const std::string hex = text_of(s, "hex");
    if (!is_hex_colour(hex))
      return fail("swatch '" + name + "' has hex '" + hex + "' — expected #rgb, #rrggbb or #rrggbbaa");
    if (!names.insert(name).second) return fail("two swatches are both called '" + name + "'");
  }
  std::set<std::string> roles;
  for (const json::Value& f : fonts) {
    const std::string role = text_of(f, "role");
    if (!roles.insert(role).second) return fail("two fonts both claim the '" + role + "' role");
  }
  return {};
}

}  // namespace rez::styles
