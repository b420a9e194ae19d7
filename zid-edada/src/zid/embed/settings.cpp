/*
 * Maps the settings structs to and from JSON and decides whether a remote address may be sent a
 * key. Each record is built on first use, and its non-empty defaults are read from a
 * default-constructed struct, so the initialisers in the header stay their one source. The address
 * check cuts the host out of the URL and accepts plain http only when that host is the machine
 * itself.
 */
#include "zid/embed/settings.hpp"

#include <algorithm>

namespace rez::embed {

const json::Record<RemoteEmbedConfig>& RemoteEmbedConfig::json_record() {
  static const auto r = json::record<RemoteEmbedConfig>("RemoteEmbedConfig", json::field("url", &RemoteEmbedConfig::url),
                                                        json::field("model", &RemoteEmbedConfig::model),
                                                        json::field("keyRef", &RemoteEmbedConfig::keyRef));
  return r;
}

const json::Record<RazudSettings>& RazudSettings::json_record() {
  // A changed initialiser in the struct reaches the JSON defaults through this instance. The
  // fields marked defaulted() are those whose struct member has no initialiser.
  static const RazudSettings d;
  static const auto r = json::record<RazudSettings>(
      "RazudSettings", json::field("enabled", &RazudSettings::enabled).defaults_to(d.enabled),
      json::field("fileCap", &RazudSettings::fileCap).defaults_to(d.fileCap),
      json::field("deepProvider", &RazudSettings::deepProvider).defaults_to(d.deepProvider),
      json::field("deepModel", &RazudSettings::deepModel).defaults_to(d.deepModel),
      json::field("deepKeyRef", &RazudSettings::deepKeyRef).defaulted(),
      json::field("deepBaseUrl", &RazudSettings::deepBaseUrl).defaulted(),
      json::field("push", &RazudSettings::push).defaults_to(d.push),
      json::field("nightlyDeep", &RazudSettings::nightlyDeep).defaults_to(d.nightlyDeep));
  return r;
}

const json::Record<KgSettings>& KgSettings::json_record() {
  static const KgSettings d;
  static const auto r = json::record<KgSettings>(
      "KgSettings", json::field("model", &KgSettings::model).defaults_to(d.model),
      json::field("autoIndex", &KgSettings::autoIndex).defaults_to(d.autoIndex),
      json::field("watch", &KgSettings::watch).defaults_to(d.watch),
      json::field("embed", &KgSettings::embed).defaults_to(d.embed), json::field("remote", &KgSettings::remote).defaulted(),
      json::field("sourcesDisabled", &KgSettings::sourcesDisabled).defaulted(),
      json::field("razud", &KgSettings::razud).defaults_to(d.razud));
  return r;
}

namespace {

// The host of an address after its scheme: no user part, no port.
std::string_view settings_host(std::string_view rest) {
  // With no slash, query or fragment, end is npos and substr takes the whole rest. For
  // "me@localhost:80/v1" the steps give "me@localhost:80", then "localhost:80", then "localhost".
  std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // The last @ counts, so a user part that itself holds an @ is not taken for the host.
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut at the bracket and not at the first
  // colon: "[::1]:80" gives "[::1]".
  if (auth.starts_with('[')) {
    std::size_t close = auth.find(']');
    return close == std::string_view::npos ? auth : auth.substr(0, close + 1);
  }
  return auth.substr(0, auth.find(':'));
}

bool settings_loopback(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  // The bound includes h.size() so that the empty piece after a trailing dot is still examined:
  // "127.0.0.1." is refused, as is "127.1" with its two parts.
  while (at <= h.size()) {
    std::size_t dot = h.find('.', at);
    std::string_view p = std::string_view(h).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // The checks above leave one to three digits, at most 999, so stoi can neither throw nor
    // overflow.
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> key_transport_refusal(std::string_view url) {
  if (url.starts_with("https://")) return std::nullopt;
  if (url.starts_with("http://") && settings_loopback(settings_host(url.substr(7)))) return std::nullopt;
  return "remote.url sends the key in the clear: use https:// (http:// only to a loopback host) \u2014 got '" +
         std::string(url) + "'";
}

}  // namespace rez::embed

REZ_JSON_RECORD(rez::embed::KgSettings);
REZ_JSON_RECORD(rez::embed::RazudSettings);
REZ_JSON_RECORD(rez::embed::RemoteEmbedConfig);
