#pragma once
// The owner/name of a GitHub repository from a remote's address.
#include <optional>
#include <string>
#include <string_view>

namespace rez::github {

// "owner/name" in lower case from a GitHub address in web form (https or
// http, credentials allowed), ssh:// form or scp-like form (git@github.com:o/n),
// with a trailing "/" and ".git" dropped; none for any other address.
std::optional<std::string> full_name_from_url(std::string_view address);

// owner/name: two parts, neither empty nor dots only, of A-Z a-z 0-9 . _ -
bool check_full_name(std::string_view full_name);

}  // namespace rez::github
