#include "project/styles/styles.hpp"

#include <set>
#include <string>

namespace rez::styles {

bool is_hex_colour(std::string_view t) {
  if (t.empty() || t.front() != '#') return false;
  t.remove_prefix(1);
  if (t.size() != 3 && t.size() != 6 && t.size() != 8) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Status validate_palette(const project::Branding& branding) {
  std::set<std::string_view> names;
  for (const auto& s : branding.palette) {
    if (!is_hex_colour(s.hex))
      return fail("swatch '" + s.name + "' has hex '" + s.hex + "' — expected #rgb, #rrggbb or #rrggbbaa");
    if (!names.insert(s.name).second) return fail("two swatches are both called '" + s.name + "'");
  }
  std::set<std::string_view> roles;
  for (const auto& f : branding.fonts)
    if (!roles.insert(f.role).second) return fail("two fonts both claim the '" + f.role + "' role");
  return {};
}

}  // namespace rez::styles
