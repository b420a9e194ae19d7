#include "bridge/remote/offer.hpp"

#include <algorithm>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/remote/tokens.hpp"
#include "service/remote_slot/slot.hpp"

namespace rez::remote {

namespace {
constexpr std::string_view kHostIdAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kInstallPage = "https://app.mossgate.dev/c";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::optional<std::string> url_for_address(std::string_view address, std::uint16_t port) {
  std::string_view t = text::trim(address);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  std::string scheme = "http";
  std::string_view rest = t;
  if (const auto at = t.find("://"); at != std::string_view::npos) {
    scheme = std::string(t.substr(0, at));
    rest = t.substr(at + 3);
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string out = scheme + "://" + std::string(rest);
  bool has_port = false;
  if (rest.starts_with('[')) {
    // An IPv6 literal: a port is what follows "]:".
    const auto close = rest.find(']');
    has_port = close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':' &&
               all_digits(rest.substr(close + 2));
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    has_port = all_digits(rest.substr(colon + 1));
  }
  if (!has_port) out += ":" + std::to_string(port);
  return out;
}

std::vector<std::string> reachable_urls(const ServeSettings& s, std::uint16_t port) {
  if (!s.advertise) return {};
  if (auto u = url_for_address(*s.advertise, port)) return {*u};
  return {};
}

std::uint16_t address_port(const ServeSettings& s) {
  if (auto bound = remote_slot::listening_addr()) {
    const auto colon = bound->rfind(':');
    if (colon != std::string::npos && all_digits(std::string_view(*bound).substr(colon + 1)))
      return static_cast<std::uint16_t>(std::stoul(bound->substr(colon + 1)));
  }
  return serve_port(s);
}

Result<std::vector<std::string>> check_grant_urls(const std::vector<std::string>& requested,
                                                               const std::vector<std::string>& reachable) {
  if (requested.empty()) return std::unexpected(std::string("urls must name at least one address"));
  std::vector<std::string> out;
  for (const auto& r : requested) {
    std::string t(text::trim(r));
    if (std::find(reachable.begin(), reachable.end(), t) == reachable.end())
      return std::unexpected(t + " is not an address of this host");
    if (std::find(out.begin(), out.end(), t) != out.end()) return std::unexpected(t + " is named twice");
    out.push_back(std::move(t));
  }
  return out;
}

json::Value offer_json(const Offer& o) {
  json::Object j;
  j.push_back("v", o.v);
  j.push_back("hostId", o.host_id);
  j.push_back("name", o.name);
  json::Array urls;
  for (const auto& u : o.urls) urls.push_back(json::Value(u));
  j.push_back("urls", std::move(urls));
  j.push_back("token", o.token);
  return json::Value(std::move(j));
}

json::Value offer_links(const Offer& o) {
  const std::string code = base64url(json::write(offer_json(o)));
  json::Object j;
  j.push_back("code", code);
  j.push_back("url", "app.mossgate.rez://connect?code=" + code);
  j.push_back("webUrl", o.urls.empty() ? json::Value(nullptr) : json::Value(o.urls.front() + "/#connect=" + code));
  j.push_back("appUrl", std::string(kInstallPage) + "#code=" + code);
  return json::Value(std::move(j));
}

Result<Offer> decode_pairing_code(std::string_view raw) {
  std::string_view code = text::trim(raw);
  while (code.ends_with('=')) code.remove_suffix(1);
  auto bytes = from_base64url(code);
  if (!bytes || code.empty()) return std::unexpected(std::string("pairing code is not base64url"));
  const std::string not_offer = "pairing code is not a pairing offer";
  auto v = json::parse(*bytes);
  if (!v || !v->is_object()) return std::unexpected(not_offer);
  Offer o;
  const auto* ver = v->find("v");
  const auto* host = v->find("hostId");
  const auto* name = v->find("name");
  const auto* urls = v->find("urls");
  const auto* token = v->find("token");
  if (!ver || !ver->get_u64(o.v) || !host || !host->is_string() || !name || !name->is_string() || !urls ||
      !urls->is_array() || !token || !token->is_string())
    return std::unexpected(not_offer);
  for (const auto& u : urls->as_array()) {
    if (!u.is_string()) return std::unexpected(not_offer);
    o.urls.push_back(u.as_string());
  }
  if (o.v != 1) return std::unexpected("unsupported pairing offer version " + std::to_string(o.v));
  o.host_id = host->as_string();
  o.name = name->as_string();
  o.token = token->as_string();
  const bool id_ok = o.host_id.size() == 8 && std::all_of(o.host_id.begin(), o.host_id.end(), [](char c) {
                       return kHostIdAlphabet.find(c) != std::string_view::npos;
                     });
  if (!id_ok || o.urls.empty() || o.token.empty()) return std::unexpected(std::string("pairing offer is incomplete"));
  return o;
}

}  // namespace rez::remote
