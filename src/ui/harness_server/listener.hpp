#pragma once
// The harness origin: a second listener of the service, on 127.0.0.1 only,
// that serves the files of finished harness builds (GET /:lib/:hash/*file
// and /:lib/:hash/), one request per connection, each on a thread of its own.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::harness_server {

// The listener's port, starting it on the first call (REZ_HARNESS_PORT, else
// any free port); "cannot open the harness port: {}".
Result<std::uint16_t> ensure_listener();
// The port when the listener runs.
std::optional<std::uint16_t> listener_port();

// The answer of the harness origin to one request line's method and target.
http::Response answer_request(std::string_view method, std::string_view target, std::uint16_t port);

}  // namespace rez::harness_server
