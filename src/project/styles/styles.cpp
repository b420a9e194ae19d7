/*
 * Checks a branding's colours, swatch names and font roles, and tells which icon slots its assets
 * fill. The checks stop at the first failure, and the slot table is the one source of slot names
 * and their purposes.
 */
#include "project/styles/styles.hpp"

#include <set>
#include <string>

#include "base/text/text.hpp"

namespace rez::styles {

bool is_hex_colour(std::string_view t) {
  if (t.empty() || t.front() != '#') return false;
  t.remove_prefix(1);
  // Counted without the "#": "#fff" leaves 3 and passes, while four digits are refused.
  if (t.size() != 3 && t.size() != 6 && t.size() != 8) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Status validate_palette(const project::Branding& branding) {
  // The set holds views into `branding`, which outlives it. Names compare by case, so "Blue" and
  // "blue" may stand together.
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

namespace {

constexpr std::pair<std::string_view, std::string_view> kIconSlots[] = {
    {"32x32", "Linux tray and window icon"},
    {"128x128", "Linux desktop entry"},
    {"256x256", "Linux desktop entry at 2x"},
    {"512x512", "the source every other size is generated from"},
    {"icns", "macOS bundle icon"},
    {"ico", "Windows executable and installer icon"},
};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> icon_slots() { return kIconSlots; }

bool holds_icon_slot(const std::vector<project::BrandAsset>& assets, std::string_view slot) {
  // The dot makes the slot match a whole ending: "app.icns" holds "icns", "myicns" does not. A
  // path ending in ".png" can fill "32x32" only through its size.
  const std::string tail = "." + std::string(slot);
  for (const project::BrandAsset& a : assets) {
    if (a.kind != "icon") continue;
    if (a.size == slot) return true;
    if (text::to_lower(a.path).ends_with(tail)) return true;
  }
  return false;
}

IconSlot icon_slot(std::pair<std::string_view, std::string_view> slot, const std::vector<project::BrandAsset>& assets) {
  return {slot.first, slot.second, holds_icon_slot(assets, slot.first)};
}

}  // namespace rez::styles
