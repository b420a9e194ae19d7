#pragma once
// Reading text aloud on this machine, offline. A neural voice comes from
// the synth script (a Python program run inside the speech home's virtual
// environment) or from the local audio engine; the system voice (spd-say)
// is the fallback. Clips are WAV files in a per-user cache, named by a key
// of engine, voice, speed and text, so a clip is made once and then served
// from disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::tts {

namespace fs = std::filesystem;

struct Voice {
  std::string id;
  std::string label;
  bool installed = false;
  bool operator==(const Voice&) const = default;
  static const json::Record<Voice>& json_record();
};

struct Engine {
  std::string id;
  std::string name;
  bool available = false;
  std::string quality;  // "basic" marks the system voice
  std::vector<Voice> voices;
  std::string note;
  bool operator==(const Engine&) const = default;
  static const json::Record<Engine>& json_record();
};

struct SpeechStatus {
  std::vector<Engine> engines;
  std::optional<std::string> active;
  std::optional<std::string> active_voice;
  bool fallback_only = false;
  std::optional<std::string> setup_hint;
  bool operator==(const SpeechStatus&) const = default;
  static const json::Record<SpeechStatus>& json_record();
};

struct SayBody {
  std::string text;
  std::optional<std::string> engine;
  std::optional<std::string> voice;
  float speed = 1.0f;
  static const json::Record<SayBody>& json_record();
};

struct SpeechClip {
  std::string key;
  std::string url;
  float seconds = 0;
  std::string engine;
  std::string voice;
  bool cached = false;
  bool operator==(const SpeechClip&) const = default;
  static const json::Record<SpeechClip>& json_record();
};

// One run of the synth script.
struct EngineRun {
  fs::path program;
  std::vector<std::string> args;
  std::uint64_t limit_secs = 20;
  // Variables of the service's environment the run does not pass on.
  std::vector<std::string> unset_env;
};

// The system voice's program.
inline constexpr const char* kSystemVoiceProgram = "spd-say";
inline constexpr const char* kSystemVoiceId = "speech-dispatcher";
inline constexpr const char* kSetupHint = "Run tools/tts/setup.sh for a neural voice (~90 MB, offline).";
// Every file of the clip cache counts towards this bound.
inline constexpr std::uint64_t kCacheLimitBytes = 419'430'400;

// REZ_TTS_HOME, else ~/.local/share/rez-tts.
fs::path speech_home();
// The speech home's interpreter (bin/python).
fs::path interpreter();
fs::path synth_script();
fs::path cache_dir();
bool installed();

// The 32-hexadecimal-digit key of one clip; speed written with two decimals.
std::string cache_key(std::string_view engine, std::string_view voice, float speed, std::string_view text);
// "{key}.wav" in the cache folder, or none when the key is not 32 hex digits.
std::optional<fs::path> clip_path(std::string_view key);
// Playing time of a WAV file, or none when it does not read as one.
std::optional<float> wav_seconds(const fs::path& path);
std::optional<float> wav_seconds_of(std::string_view bytes);
// Deletes the oldest files while the folder holds more than the limit.
void prune_cache(const fs::path& dir, std::uint64_t limit = kCacheLimitBytes);
void prune_cache();

// Standard output of a successful run, or the sentence of a failure.
Result<std::string, std::string> run_engine(const EngineRun& run);

// Whether spd-say is on the search path.
bool system_voice_found();
Engine system_voice_entry();
SpeechStatus fallback_status(std::string_view reason);
// Engines and voices usable now; computed at most once a minute.
SpeechStatus status();
// Forgets the cached status (tests, and a speech home that was just set up).
void forget_status();

// Makes (or finds) the clip of a request.
Result<SpeechClip, std::string> synthesize(const SayBody& req);

// Plays a WAV file on this machine's speakers; returns once the player
// runs. Stops whatever was playing first.
Status play(const fs::path& wav);
// Kills the player's process group, if one is held.
void stop_playback();

}  // namespace rez::tts
