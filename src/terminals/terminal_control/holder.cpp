/*
 * Names the holder of a terminal from a request's grant and headers, and turns that holder into a
 * label. Sources are tried in a fixed order, and a header that fails its checks falls through to
 * the next source, so a bad header never fails the request and some holder is always returned.
 */
#include "terminals/terminal_control/holder.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "net/http/http.hpp"

namespace rez::terminal_control {

namespace {

bool visible_ascii_holder(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

TerminalHolder terminal_holder(const std::optional<GrantCaller>& grant, const http::Headers& headers) {
  if (grant) return {true, grant->agent, grant->grant_id};
  if (auto v = headers.get("x-rez-agent"); v && visible_ascii_holder(*v)) {
    std::string name(text::trim(*v));
    if (!name.empty() && actor::usable_agent_name(name)) return {true, name, std::nullopt};
  }
  if (auto v = headers.get("x-rez-client"); v && visible_ascii_holder(*v)) {
    std::string client(text::trim(*v));
    // The length is taken after trimming, so 32 letters with spaces around them still pass.
    bool ok = !client.empty() && client.size() <= 32;
    // An inner space fails here, so "a b" ends as "unknown".
    for (char c : client)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_');
    if (ok) return {false, client, std::nullopt};
  }
  return {false, "unknown", std::nullopt};
}

std::string holder_text(const TerminalHolder& h) {
  if (!h.agent) return "person:" + h.name;
  return "seat:" + h.name + (h.grant ? " (grant)" : "");
}

}  // namespace rez::terminal_control
