#pragma once
// Who is calling: the identity of an ordinary control-plane request (its
// seat, agent session, window tab and terminal), how two identities are
// compared and how one is named. Nothing here authenticates: an identity read
// from headers only names the caller, except the seat of a request under an
// agent grant, which is the grant's.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"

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

// The name the request's agent grant speaks for; none outside a grant. Read
// where the request's slots are installed (the handler's own thread).
std::optional<std::string> grant_address();

// The seat a request names in `x-rez-agent` (visible ASCII, clean, and a
// usable agent name), else none.
std::optional<std::string> header_seat(const http::Headers& headers);

// seat: the grant's name under a grant, else `x-rez-agent`; tab and terminal
// from `x-rez-tab` and `x-rez-terminal`; never a session.
Who caller_from_headers(const http::Headers& headers);

// The first kind both carry (seat, terminal, session, tab) decides; two
// identities that share no kind are different callers.
bool same_caller(const Who& a, const Who& b);
// The seat; else "tab-{tab}"; else "session " and 8 characters; else "nobody".
std::string caller_label(const Who& w);
// Fills each absent member of `target` from `source`.
void fill_missing(Who& target, const Who& source);

}  // namespace rez::seat_grants
