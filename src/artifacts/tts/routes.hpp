#pragma once
// The speech routes: GET /api/tts/engines, POST /api/tts/say,
// GET /api/tts/clip/:name, POST /api/speak, POST /api/speak/stop and
// POST /api/stt/rust/setup.
#include <optional>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::api {
class Routes;
}

namespace rez::tts {

http::Response engines_route();
http::Response say_route(std::optional<std::string_view> content_type, std::string_view body);
http::Response clip_route(std::string_view name, const http::Headers& headers);
http::Response speak_route(std::optional<std::string_view> content_type, std::string_view body);
http::Response speak_stop_route();
// This build has no built-in speech-to-text engine: 501.
http::Response stt_setup_route();

// Binds the six routes.
void router(api::Routes& routes);

}  // namespace rez::tts
