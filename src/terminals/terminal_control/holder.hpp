#pragma once
// Who holds a terminal for writing: an agent (through a grant or not) or a
// person's client, read from the request.
#include <optional>
#include <string>

namespace rez::http {
class Headers;
}

namespace rez::terminal_control {

struct TerminalHolder {
  bool agent = false;
  std::string name;                  // the agent's name, or the person's client
  std::optional<std::string> grant;  // the grant the agent acts through
};
struct GrantCaller {
  std::string grant_id;
  std::string agent;
};
// The grant's agent; else `x-rez-agent` passing the name rule; else
// `x-rez-client` (up to 32 of letters, digits, '-', ':' and '_'); else the
// person "unknown".
TerminalHolder terminal_holder(const std::optional<GrantCaller>& grant, const http::Headers& headers);
// "person:<client>", "seat:<name>" or "seat:<name> (grant)".
std::string holder_text(const TerminalHolder& h);

}  // namespace rez::terminal_control
