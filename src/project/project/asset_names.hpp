#pragma once
// The names and texts of a project's assets: an asset is stored under the
// hash of its bytes and its extension, so equal content is stored once and
// documents can point at it by name.
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::ids {

// The 64-bit FNV-1a hash of the bytes as 16 lowercase hexadecimal digits.
std::string fnv1a_text(std::string_view bytes);

}  // namespace rez::ids

namespace rez::project {

// "<fnv1a of the bytes>.<ext without its leading dots>"; an empty extension
// leaves the id ending in ".".
std::string asset_id(std::string_view bytes, std::string_view ext);

// The bytes of a request's Base64 text: only what follows its last ","
// counts (a data URL's header is skipped); blanks, tabs, line ends and "="
// are skipped wherever they stand; bits left over at the end are dropped;
// any other character outside the standard alphabet gives
// "invalid base64 character: <character>".
Result<std::string> decode_asset_base64(std::string_view text);

// "image/png" for an id ending in ".png", else "image/jpeg".
std::string_view asset_content_type(std::string_view asset_id);
// "data:<type>;base64,<the bytes in standard Base64 with padding>".
std::string asset_data_url(std::string_view asset_id, std::string_view bytes);

}  // namespace rez::project
