#pragma once
// The Graphify page listener: a second listener on 127.0.0.1 only, behind a
// random token in the path, that serves the pages Graphify wrote in the
// Graphify home (and the viewer library kept there) and nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::graphify::serve {

inline constexpr std::string_view kLibraryName = "vis-network@9.1.6.min.js";

struct Listening {
  std::string token;  // 48 lower-case hex digits
  std::uint16_t port = 0;
};

// Starts the listener once (port REZ_GRAPHIFY_PORT, else one the system
// picks); its token and port, or "the Graphify page listener could not
// bind: <error>".
Result<Listening> ensure_listening();

// A status and a sentence as plain text with Cache-Control no-store.
http::Response plain_answer(http::StatusCode status, std::string_view sentence);
// Host is "127.0.0.1:<port>" or "localhost:<port>", visible ASCII only.
bool host_is_loopback(const http::Headers& headers, std::uint16_t port);
// Equal tokens, compared in constant time once the lengths agree.
bool same_token(std::string_view a, std::string_view b);
// The page a request is answered with (tests drive it without a socket).
http::Response answer(const http::Request& req, const Listening& state);

}  // namespace rez::graphify::serve
