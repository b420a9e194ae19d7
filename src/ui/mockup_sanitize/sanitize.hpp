#pragma once
// The mockup sanitiser: an allow-list filter that rebuilds a mockup's HTML
// and inline SVG from the elements and attributes it allows, and keeps or
// drops a stylesheet rule by rule. It reads its input once, never fails and
// never reports: what is not allowed is left out silently.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace rez::mockup_sanitize {

// The mockup pages' byte budget.
inline constexpr std::size_t kMockupLimit = 2000000;

std::string sanitize_html(std::string_view html, std::size_t limit = kMockupLimit);
// The kept rules, each followed by "\n".
std::string sanitize_css(std::string_view css, std::size_t limit = kMockupLimit);

// The 81 HTML and 20 SVG element names the sanitiser keeps.
const std::unordered_set<std::string_view>& allowed_elements();
// The written spelling of an element name (clipPath, linearGradient,
// radialGradient; others as lowered).
std::string_view svg_tag_name(std::string_view lowered);
// One attribute of a kept start tag: its output text, or none when dropped.
std::optional<std::string> filter_attribute(std::string_view element, std::string_view name, std::string_view raw);
// Appends text with '<' and '>' escaped and NUL dropped.
void write_text(std::string_view text, std::string& out);

bool style_value_is_safe(std::string_view value);
bool css_urls_are_safe(std::string_view compacted);
bool is_fragment_ref(std::string_view text);
bool is_fragment_url(std::string_view value);
bool is_inline_image(std::string_view value);

// Comments removed and backslash escapes decoded, as a browser reads them.
std::string normalise_css(std::string_view text);

}  // namespace rez::mockup_sanitize
