#pragma once
// The maker's site the update check and the test accounts read from:
// REZ_SITE when set and not empty, else the built-in address, and the check
// a given address passes before anything is fetched from it.
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::site {

inline constexpr std::string_view kBuiltinAddress = "https://get.rez-zevireru.dev";

// REZ_SITE unchanged when set and not empty, else the built-in address.
std::string address();

struct Address {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; an IPv6 host keeps its brackets
  std::string text;    // as given
};
// https anywhere, http only on this machine (localhost, 127.0.0.1, [::1]);
// else the sentence naming REZ_SITE.
Result<Address> check_address(std::string_view text);
// The same check for an address another setting gives, its sentence naming
// that setting.
Result<Address> check_setting_address(std::string_view setting, std::string_view text);

}  // namespace rez::site
