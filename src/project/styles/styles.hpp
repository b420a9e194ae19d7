#pragma once
// Design tokens: colours and a branding's palette and typefaces.
#include <string_view>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::styles {

// "#" and exactly 3, 6 or 8 hexadecimal digits of either case.
bool is_hex_colour(std::string_view text);

// Every swatch's `hex` a hex colour, no two swatches of one name, no two
// fonts claiming one role; the first failure's sentence.
Status validate_palette(const project::Branding& branding);

}  // namespace rez::styles
