#pragma once
// Where this host can be reached, and the pairing offer that carries a
// grant's token to another device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "bridge/remote/settings.hpp"

namespace rez::remote {

// An advertise address completed into a URL: scheme http when it names
// none, ":<port>" when it names no port; none when blank or holding a path.
std::optional<std::string> url_for_address(std::string_view address, std::uint16_t port);
// At most one: the advertise address's URL.
std::vector<std::string> reachable_urls(const ServeSettings& s, std::uint16_t port);
// The port addresses are made for: the running listener's, else the
// settings' (REZ_REMOTE_PORT first).
std::uint16_t address_port(const ServeSettings& s);
// The requested addresses trimmed, in order: "urls must name at least one
// address", "<url> is not an address of this host", "<url> is named twice".
Result<std::vector<std::string>> check_grant_urls(const std::vector<std::string>& requested,
                                                               const std::vector<std::string>& reachable);

struct Offer {
  std::uint64_t v = 1;
  std::string host_id, name;
  std::vector<std::string> urls;
  std::string token;
};
json::Value offer_json(const Offer& o);
// {code, url, webUrl, appUrl}: the code is the base64url of the offer's
// JSON without padding.
json::Value offer_links(const Offer& o);
// The offer a pairing code holds, or the sentence that refuses it.
Result<Offer> decode_pairing_code(std::string_view code);

}  // namespace rez::remote
