/*
 * Picks the site's address and decides whether an address may be used, splitting scheme and host
 * out of the text by hand. address() hands back REZ_SITE unchecked, so the verdict comes only from
 * the check functions. Port and path do not sway that verdict and stay in Address::text as given.
 */
#include "service/site/site.hpp"

#include <algorithm>

#include "base/env/env.hpp"
#include "base/text/text.hpp"

namespace rez::site {

std::string address() {
  if (auto v = env::raw("REZ_SITE"); v && !v->empty()) return *v;
  return std::string(kBuiltinAddress);
}

Result<Address> check_address(std::string_view t) { return check_setting_address("REZ_SITE", t); }

Result<Address> check_setting_address(std::string_view setting, std::string_view t) {
  const std::string quoted = std::string(setting) + " \"" + std::string(t) + "\"";
  auto fail_as = [&](const char* why) { return fail(quoted + why); };
  const std::size_t colon = t.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail_as(" is not an address");
  const std::string scheme = text::ascii_lower(t.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }) ||
      !(scheme.front() >= 'a' && scheme.front() <= 'z'))
    return fail_as(" is not an address");
  std::string_view rest = t.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  // An IPv6 host has colons of its own, so it ends at the bracket: "[::1]:9" gives "[::1]".
  if (rest.starts_with("[")) {
    const std::size_t end = rest.find(']');
    if (end == std::string_view::npos) return fail_as(" is not an address");
    host = std::string(rest.substr(0, end + 1));
  } else {
    host = text::ascii_lower(rest.substr(0, rest.find(':')));
  }
  if (host.empty() || host.find(' ') != std::string::npos) return fail_as(" is not an address");
  const bool here = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme == "https" || (scheme == "http" && here)) return Address{scheme, host, std::string(t)};
  return fail_as(" must be https (or http on this machine)");
}

}  // namespace rez::site
