#pragma once
// The document format a caller prefers.
#include <cstdint>
#include <string_view>

namespace rez::doc_format {

enum DocFormat : std::uint8_t { Mdx = 0, Markdown = 1, Unset = 2 };

// Trimmed and lower-cased: "mdx" 0, "md" and "markdown" 1, anything else 2.
std::uint8_t parse_flag(std::string_view text);

}  // namespace rez::doc_format
