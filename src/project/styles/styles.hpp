#pragma once
// Design tokens: colours and a branding's palette and typefaces.
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::styles {

// "#" and exactly 3, 6 or 8 hexadecimal digits of either case.
bool is_hex_colour(std::string_view text);

// Every swatch's `hex` a hex colour, no two swatches of one name, no two
// fonts claiming one role; the first failure's sentence.
Status validate_palette(const project::Branding& branding);

// The icon slots publishing the application needs, each with what it is
// for, in the order they are listed.
std::span<const std::pair<std::string_view, std::string_view>> icon_slots();
// Whether some icon asset holds the slot: its size is the slot exactly, or
// its path, lower-cased, ends in "." and the slot.
bool holds_icon_slot(const std::vector<project::BrandAsset>& assets, std::string_view slot);
// One slot of the table with what it is for and whether the assets hold it.
struct IconSlot {
  std::string_view slot, what;
  bool present = false;
  bool operator==(const IconSlot&) const = default;
};
IconSlot icon_slot(std::pair<std::string_view, std::string_view> slot, const std::vector<project::BrandAsset>& assets);

}  // namespace rez::styles
