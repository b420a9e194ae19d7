/*
 * Turns a pairing request into a stored host, either from a code, which carries a host id,
 * addresses and a token, or from an address alone, for the account. In both cases probe_hello asks
 * the address first, and pair_host turns its three outcomes into an error sentence or a host to
 * store. Both ways meet at the check against this workbench's own id and then at add_host, so
 * nothing is stored for a request that failed earlier.
 */
#include "bridge/remote/pairing.hpp"

#include <algorithm>
#include <chrono>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "bridge/remote/offer.hpp"
#include "bridge/remote/store.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::remote {

namespace {
std::string without_trailing_slash(std::string_view s) {
  std::string out(text::trim(s));
  while (out.ends_with('/')) out.pop_back();
  return out;
}
// Eight characters from a-z and 2-7: "abcdefg2" passes, "abcdefg1" and "ABCDEFGH" do not.
bool host_id_form(std::string_view id) {
  return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}
// A missing member and one of another type both give empty text; has_text tells those from a text
// that is empty.
std::string text_member(const json::Value& v, const char* key) {
  const auto* x = v.find(key);
  return x && x->is_string() ? x->as_string() : std::string();
}
bool has_text(const json::Value& v, const char* key) {
  const auto* x = v.find(key);
  return x && x->is_string();
}
}  // namespace

Hello probe_hello(std::string_view raw) {
  const std::string url = without_trailing_slash(raw);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return "'" + url + "' is not an http(s) URL";
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(5), 1 << 20,
                                         daemon::TlsSettings{});
  if (!client) return std::string("could not build http client: libcurl is not available");
  // No credential of any kind goes with the probe.
  auto answer = client->send(daemon::HttpExchange{"GET", url + "/api/remote/hello", {}, std::nullopt, {}});
  if (!answer) return answer.error().text;
  if (answer->status < 200 || answer->status > 299) {
    std::string reason = answer->reason;
    return "HTTP " + std::to_string(answer->status) + (reason.empty() ? "" : " " + reason);
  }
  auto v = json::parse(answer->body);
  if (!v) return std::string("not a REZ host (hello was not JSON)");
  // An empty hostId still counts as text here; pair_host rejects it later, by comparing ids or by
  // checking the form.
  if (!v->is_object() || !has_text(*v, "hostId")) return NoHost{};
  return std::move(*v);
}

Result<KnownHost> pair_host(const HostBody& body) {
  const bool named = body.name && !text::trim(*body.name).empty();
  std::string id, url, name;
  HostAuth auth;
  if (body.code) {
    auto offer = decode_pairing_code(*body.code);
    if (!offer) return std::unexpected(std::move(offer.error()));
    // Overwritten by each failed address, so the final sentence speaks of the last one tried.
    std::string last;
    std::optional<json::Value> hello;
    for (const auto& u : offer->urls) {
      Hello h = probe_hello(u);
      if (const auto* failure = std::get_if<std::string>(&h)) {
        last = u + ": " + *failure;
      } else if (std::holds_alternative<NoHost>(h)) {
        last = u + " is not a REZ host";
      } else {
        const json::Value& v = std::get<json::Value>(h);
        const std::string got = text_member(v, "hostId");
        // The offer's token is tied to an address only when the ids match; otherwise the next
        // address is tried.
        if (got == offer->host_id) {
          hello = v;
          url = without_trailing_slash(u);
          break;
        }
        last = u + " is a different host (" + json::write(json::Value(got)) + ")";
      }
    }
    if (!hello) return std::unexpected("no URL in the pairing offer answered: " + last);
    id = offer->host_id;
    auth.token = offer->token;
    // A name in the request wins, then the hello's, then the offer's. A blank name in the request
    // counts as none.
    name = named ? *body.name : has_text(*hello, "name") ? text_member(*hello, "name") : offer->name;
  } else {
    const std::string given = body.url ? std::string(text::trim(*body.url)) : std::string();
    if (given.empty()) return std::unexpected(std::string(R"(need {code} or {url,name,auth:"account"})"));
    if (body.auth != "account") return std::unexpected(std::string(R"(without a pairing code, auth must be "account")"));
    Hello h = probe_hello(given);
    if (const auto* failure = std::get_if<std::string>(&h)) return std::unexpected(*failure);
    if (std::holds_alternative<NoHost>(h)) return std::unexpected(given + " is not a REZ host");
    const json::Value& v = std::get<json::Value>(h);
    // No code says which id to expect here, so only its form can be checked.
    id = text_member(v, "hostId");
    if (!host_id_form(id)) return std::unexpected(given + " answered with a malformed host id");
    url = without_trailing_slash(given);
    name = named ? *body.name : has_text(v, "name") ? text_member(v, "name") : id;
  }
  if (id == load_settings().host_id) return std::unexpected(std::string("that is this workbench's own host id"));
  return add_host(id, name, url, std::move(auth));
}

}  // namespace rez::remote
