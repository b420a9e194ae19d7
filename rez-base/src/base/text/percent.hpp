#pragma once
// Percent-encoding of a URL's path segment or query value.
#include <string>
#include <string_view>

namespace rez::text {

// Every byte but the unreserved ones (ASCII letters, digits, '-', '.', '_',
// '~') written as %XX with upper-case hex.
std::string percent_encode(std::string_view s);

}  // namespace rez::text
