#pragma once
// Which repository addresses a scan may hand to git, and the form of a
// technology choice a scan found.
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

namespace rez::tech_scan {

// True only for a URL that is not empty, does not begin with "-", holds no
// white space, and begins with "https://" or "http://", or begins with
// "git@" and holds ":". Anything else could read as a flag or name a local
// path or another transport.
bool url_allowed(std::string_view url);

// {"layer", "choice", "why"}, all always written.
struct ScanChoice {
  std::string layer;
  std::string choice;
  std::string why;
  bool operator==(const ScanChoice&) const = default;
  static const json::Record<ScanChoice>& json_record();
};

}  // namespace rez::tech_scan
