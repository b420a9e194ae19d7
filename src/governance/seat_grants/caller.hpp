#pragma once
// Who is calling: the identity of an ordinary control-plane request (its
// seat, agent session, window tab and terminal), how two identities are
// compared and how one is named. Nothing here authenticates: an identity
// read from headers only names the caller, except the seat of a request
// under an agent grant, which is the grant's. Who holds a terminal is the
// terminals' own (terminals/terminal_control/holder.hpp).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::http {
class Headers;
}

namespace rez::seat_grants {

struct Who {
  std::optional<std::string> seat;
  std::optional<std::string> session;
  std::optional<std::string> tab;
  std::optional<std::string> terminal;
  bool empty() const { return !seat && !session && !tab && !terminal; }
  bool operator==(const Who&) const = default;
  static const json::Record<Who>& json_record();
};

// Trimmed, 1 to 120 bytes and no control character (below U+0020, U+007F to
// U+009F), else none.
std::optional<std::string> clean_id(std::optional<std::string_view> text);

// The name the request's agent grant speaks for (its seat, else its agent;
// "grant-<id>" once it is gone); none outside a grant. Read where the
// request's slots are installed (the handler's own thread).
std::optional<std::string> grant_address();

// Who writes, as a record's author: the agent of the request's grant, an
// agent actor, a caller naming an agent in `x-rez-agent` (visible ASCII, at
// most 80 bytes), "person:owner" for the window's person, else "person:cli".
std::string request_author(const http::Headers& headers);

// The seat a request names in `x-rez-agent` (visible ASCII, clean, and a
// usable agent name), else none.
std::optional<std::string> header_seat(const http::Headers& headers);

// The terminal the service started a live seat in; the seats module
// installs it. Without one no seat's terminal is known.
using SeatTerminalLookup = std::function<std::optional<std::string>(std::string_view seat)>;
void set_seat_terminal_lookup(SeatTerminalLookup lookup);

// Outside a grant: seat from `x-rez-agent`, tab and terminal from `x-rez-tab`
// and `x-rez-terminal`. Under a grant the caller is its grant alone: the
// grant's name, and `x-rez-terminal` only when it names the terminal the
// service started that seat in (no tab). Never a session.
Who caller_from_headers(const http::Headers& headers);
// The same with the grant's name given (none: no grant).
Who caller_from_headers(const http::Headers& headers, const std::optional<std::string>& grant_name);
// A hook's request: `x-rez-seat` (no name rule), the body's `session_id`,
// `x-rez-tab`, `x-rez-terminal`.
Who hook_caller(const http::Headers& headers, const json::Value& body);

// The first kind both carry (seat, terminal, session, tab) decides; two
// identities that share no kind are different callers.
bool same_caller(const Who& a, const Who& b);
// The session when both carry one, else the terminal, else false.
bool same_session(const Who& a, const Who& b);
// The seat; else "tab-{tab}"; else "session " and 8 characters; else "nobody".
std::string caller_label(const Who& w);
// Fills each absent member of `target` from `source`.
void fill_missing(Who& target, const Who& source);

}  // namespace rez::seat_grants
