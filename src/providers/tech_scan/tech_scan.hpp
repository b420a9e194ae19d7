#pragma once
// Which repository addresses a scan may hand to git.
#include <string_view>

namespace rez::tech_scan {

// True only for a URL that is not empty, does not begin with "-", holds no
// white space, and begins with "https://" or "http://", or begins with
// "git@" and holds ":". Anything else could read as a flag or name a local
// path or another transport.
bool url_allowed(std::string_view url);

}  // namespace rez::tech_scan
