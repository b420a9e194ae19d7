/*
 * Answers the speech requests over HTTP by calling the synthesis and playback functions and
 * wrapping what comes back as JSON, a WAV byte range or an error sentence. The route functions
 * take plain header and body values, so a test can call them without a router; thin handlers near
 * the end pull those values out of the request context, and the router binds the handlers to
 * paths. Speaking tries the neural voice first and drops to the system voice when that cannot
 * synthesize or start playing.
 */
#include "artifacts/tts/routes.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/clock/clock.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/errors/errors.hpp"
#include "control/api/files.hpp"
#include "control/api/adapter.hpp"
#include "artifacts/tts/tts.hpp"

namespace rez::tts {

// Only the text is required; an absent rate reads as 0, which is normal speed, and an absent wait
// as false.
struct SpeakBody {
  std::string text;
  std::int32_t rate = 0;
  bool wait = false;
  static const json::Record<SpeakBody>& json_record();
};

const json::Record<SpeakBody>& SpeakBody::json_record() {
  static const auto r = json::record<SpeakBody>("SpeakBody", json::field("text", &SpeakBody::text),
                                                json::field("rate", &SpeakBody::rate).defaulted(),
                                                json::field("wait", &SpeakBody::wait).defaulted());
  return r;
}

namespace {

http::Response refused(std::uint16_t status, std::string sentence) {
  return api::error_response(api::ApiError{status, std::move(sentence)});
}

// Keeps the status and wording chosen by the body reader, such as 422 for a missing field.
http::Response body_refusal(const json::BodyFailure& f) {
  return http::Response::text(f.status, f.text, std::string(json::kFailureContentType));
}

// The system voice speaks the text itself; its output is not looked at.
http::Response system_voice(const std::string& text, int rate, bool wait) {
  std::vector<std::string> args{"-r", std::to_string(rate)};
  if (wait) args.push_back("-w");
  args.push_back("--");  // the text is never read as an option
  args.push_back(text);
  // With -w the program stays until the speech ends, so it gets 300 seconds instead of 5. A
  // non-zero exit still counts as a finished run and answers ok.
  auto ran = api::run_with_limit(kSystemVoiceProgram, args, wait ? 300 : 5);
  if (!ran) return refused(503, ran.error() + ". Is speech-dispatcher installed and running?");
  return http::Response::json_text(200, R"({"ok":true})");
}

}  // namespace

http::Response engines_route() { return http::Response::json_text(200, json::to_json(status())); }

http::Response say_route(std::optional<std::string_view> content_type, std::string_view body) {
  auto req = json::read_body<SayBody>(content_type, body);
  if (!req) return body_refusal(req.error());
  // A synthesis failure is a 503, blank text included; speak_route checks for blank text itself
  // and answers 400.
  auto clip = synthesize(*req);
  if (!clip) return refused(503, clip.error());
  return http::Response::json_text(200, json::to_json(*clip));
}

http::Response clip_route(std::string_view name, const http::Headers& headers) {
  std::string_view key = name;
  // The suffix match is case-sensitive: a name ending in .WAV keeps it, has 36 characters and is
  // refused as a key.
  if (key.ends_with(".wav")) key.remove_suffix(4);
  auto path = clip_path(key);
  if (!path) return refused(400, "not a clip key");
  return api::serve_byte_range(*path, "audio/wav", headers, "that clip has been pruned from the cache — ask for it again");
}

http::Response speak_route(std::optional<std::string_view> content_type, std::string_view body) {
  auto req = json::read_body<SpeakBody>(content_type, body);
  if (!req) return body_refusal(req.error());
  const std::string text(text::trim(req->text));
  if (text.empty()) return refused(400, "nothing to speak");
  const int rate = std::clamp(req->rate, -100, 100);
  if (installed()) {
    // Maps the rate onto a speed factor: -100 gives 0.5, 0 gives 1.0 and 100 gives 1.5. Engine and
    // voice stay unset, so synthesis picks them.
    SayBody say{text, std::nullopt, std::nullopt, static_cast<float>(rate / 200.0 + 1.0)};
    auto clip = synthesize(say);
    if (!clip) {
      std::fprintf(stderr, "[rez] neural voice failed, falling back to espeak: %s\n", clip.error().c_str());
    } else {
      auto path = clip_path(clip->key);
      if (!path) return refused(500, "bad key");
      // Success means only that the player has started; it runs on while this answer is built.
      if (auto played = play(*path); !played) {
        std::fprintf(stderr, "[rez] neural playback unavailable: %s\n", played.error().message.c_str());
      } else {
        if (req->wait) {
          // An unknown length counts as zero, which also keeps NaN and infinity out of the integer
          // cast. A 1.5 second clip sleeps 1750 ms.
          const double ms = std::isfinite(clip->seconds) && clip->seconds > 0 ? clip->seconds * 1000.0 : 0.0;
          clock::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(ms) + 250));
        }
        json::Object o;
        o.push_back("ok", true);
        o.push_back("engine", clip->engine);
        o.push_back("voice", clip->voice);
        // JSON has no NaN or infinity, so such a length is sent as null.
        o.push_back("seconds", std::isfinite(clip->seconds) ? json::Value(json::detail::float_as_double(clip->seconds))
                                                            : json::Value(nullptr));
        return http::Response::json_text(200, json::write(json::Value(std::move(o))));
      }
    }
  }
  return system_voice(text, rate, req->wait);
}

http::Response speak_stop_route() {
  // Both voices are stopped, since either may be speaking. The second result is dropped, so
  // stopping succeeds even without the system voice program.
  stop_playback();
  (void)api::run_with_limit(kSystemVoiceProgram, {"-S"}, 3);
  return http::Response::json_text(200, R"({"ok":true})");
}

http::Response stt_setup_route() {
  return refused(501,
                 "this build carries no built-in speech-to-text engine; rebuild it with that engine's build option "
                 "switched on");
}

namespace {

std::optional<std::string_view> content_type(api::Context& cx) { return cx.request().headers.get("content-type"); }
http::Response engines(api::Context&) { return engines_route(); }
http::Response say(api::Context& cx) { return say_route(content_type(cx), cx.request().body); }
http::Response clip(api::Context& cx, const api::Param<"name">& path_name) {
  return clip_route(path_name.value, cx.request().headers);
}
http::Response speak(api::Context& cx) { return speak_route(content_type(cx), cx.request().body); }
http::Response speak_stop(api::Context&) { return speak_stop_route(); }
http::Response stt_setup(api::Context&) { return stt_setup_route(); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/tts/engines", &engines);
  routes.post("/api/tts/say", &say);
  routes.get("/api/tts/clip/:name", &clip);
  routes.post("/api/speak", &speak);
  routes.post("/api/speak/stop", &speak_stop);
  routes.post("/api/stt/rust/setup", &stt_setup);
}

}  // namespace rez::tts

REZ_JSON_RECORD(rez::tts::SpeakBody);
