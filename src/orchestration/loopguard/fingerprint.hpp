#pragma once
// The key by which repeated failing tool turns compare equal: the tool, the
// command's first word or two, and the failure text with its paths and
// numbers blanked, lower-cased and cut to 80 characters.
#include <string>
#include <string_view>

namespace rez::loopguard {

// "{tool}:{command signature}:{normalised failure}".
std::string turn_fingerprint(std::string_view tool, std::string_view command, std::string_view failure);

}  // namespace rez::loopguard
