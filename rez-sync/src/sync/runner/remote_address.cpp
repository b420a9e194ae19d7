#include "sync/runner/remote_address.hpp"

#include "base/text/text.hpp"

namespace rez::sync::runner {

std::optional<IntegrateError> check_remote_address(std::string_view address) {
  auto refuse = [](std::string reason) { return IntegrateError::failure("the remote cannot be used: " + reason); };
  if (text::trim(address).empty()) return refuse("it is empty");
  if (address.starts_with('-')) return refuse("it starts with a dash, so git would read it as an option");
  for (std::size_t i = 0; i < address.size();) {
    const auto d = text::decode_step(address.substr(i));
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return refuse("it has a control character in it");
    i += d.len ? d.len : 1;
  }
  if (const auto colons = address.find("::");
      colons != std::string_view::npos && address.substr(0, colons).find('/') == std::string_view::npos)
    return refuse("a transport that starts a program is not allowed");
  if (const auto sep = address.find("://"); sep != std::string_view::npos) {
    const std::string scheme = text::ascii_lower(address.substr(0, sep));
    const auto rest = address.substr(sep + 3);
    const auto authority = rest.substr(0, rest.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto user = authority.substr(0, at);
      if (((scheme == "http" || scheme == "https") && !user.empty()) || user.find(':') != std::string_view::npos)
        return refuse("it has a password or token in the address: give REZ the credential, not the address");
    }
  }
  return std::nullopt;
}

}  // namespace rez::sync::runner
