#pragma once
// Reading credentials out of request headers.
#include <optional>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::auth {

// A header's first value when every byte is a tab or 0x20 to 0x7E; a value
// with any other byte counts as absent.
std::optional<std::string_view> visible_header(const http::Headers& h, std::string_view name);

// The token of an "Authorization: Bearer <token>" value: the scheme exactly
// six letters "bearer" in any case, then the first space, the rest trimmed of
// surrounding white space. Absent for another scheme or no space; may be empty.
std::optional<std::string_view> bearer_of(std::string_view authorization);

// The bearer token of the request when it is not empty.
std::optional<std::string_view> bearer_token(const http::Headers& h);

// ASCII white space trimmed from both ends (header values are ASCII here).
std::string_view trim(std::string_view s);

}  // namespace rez::auth
