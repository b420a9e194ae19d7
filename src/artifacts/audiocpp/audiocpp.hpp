#pragma once
// The local audio engine: an audio.cpp server answering HTTP on loopback.
// This module finds it, starts it in managed mode (or only reports in
// attach mode), asks it for its status, voices, speech and transcripts, and
// joins the clips it speaks into one WAV. Settings are environment
// variables read on every call. Every operation blocks; callers on the
// runtime run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::audiocpp {

namespace fs = std::filesystem;

// ---- settings ----------------------------------------------------------------

std::string base_url();
bool managed();
fs::path server_bin();
// The engine can be offered here: its program is in place (anything at the
// path, links followed), or the service only attaches to one (managed off).
// Neither starts nor asks the engine.
bool available();
fs::path config_path();
fs::path home();
std::string stt_model();
std::string tts_model();
std::string podcast_model();
// REZ_AUDIO_ENGINE is "audiocpp" (ASCII case ignored).
bool engine_is_audiocpp();

// The port text given to the server (after the URL's last ':', or the
// whole URL), and the port number (8081 when the text is not one).
struct Port {
  std::string text;
  std::uint16_t number = 8081;
  bool operator==(const Port&) const = default;
};
Port port_of(std::string_view base);

// ---- HTTP to the engine ---------------------------------------------------------

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string reason;  // "Not Found"
  std::string body;
};
// One request with a fresh client: 2 s to connect, 600 s in all. A failure
// to get an answer is its cause.
Result<HttpAnswer, std::string> http_request(std::string_view method, const std::string& url,
                                             std::optional<std::string> json_body = std::nullopt);

// ---- the server ---------------------------------------------------------------

bool healthy();
// Returns once the engine is healthy (starting the managed server when
// needed), or the sentence why it is not.
Result<void, std::string> ensure_running();
// Stops the managed server, if one is held.
void stop();

// ---- requests ------------------------------------------------------------------

json::Value status();
Result<std::vector<std::string>, std::string> voices();
Result<std::string, std::string> speak(std::string_view text, std::optional<std::string_view> voice, float speed);
// 16-bit signed little-endian mono samples at 16 kHz.
Result<std::string, std::string> transcribe(std::string_view samples);
std::string error_tail(std::string_view body);
// The canonical 44-byte header for 16 kHz mono 16-bit samples, then them.
std::string mono16k_wav(std::string_view samples);
// The request objects, in the engine's member order.
json::Value speech_request(std::string_view text, std::optional<std::string_view> voice, float speed);

// ---- clips ----------------------------------------------------------------------

std::pair<std::string, std::string> podcast_voices();
struct Joined {
  std::string wav;
  float seconds = 0;
};
Result<Joined, std::string> join_wavs(const std::vector<std::string>& clips);

}  // namespace rez::audiocpp
