#pragma once
// Dictation: a recording by arecord (raw 16-bit mono at 16 kHz) turned into
// text by the local audio engine or by the speech-to-text script of its own
// virtual environment, chosen afresh on every call.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::api {
class Routes;
}

namespace rez::voice {

// The body of POST /api/listen.
struct ListenBody {
  std::uint32_t seconds = 6;
  static const json::Record<ListenBody>& json_record();
};
// 1 for 0, else at most 120.
std::uint32_t effective_seconds(std::uint32_t asked);

// The speech-to-text install: its interpreter (REZ_STT_HOME, else
// ~/.local/share/rez-stt, then bin/python) and its script (REZ_STT_SCRIPT
// when it names something, else stt/transcribe.py of the tools folder;
// empty when neither). 503 when the interpreter is missing.
struct SttPaths {
  std::filesystem::path python;
  std::string script;
};
Result<SttPaths, api::ApiError> stt_locate();

// The transcriber's printed answer: its object when `ok` is true, else a
// 503 with its `error` (and " — <hint>"), "transcription failed", or the
// output itself when it is not JSON.
Result<json::Value, api::ApiError> transcription_result(std::string_view out, std::string_view err);

void listen_routes(api::Routes& routes);

}  // namespace rez::voice
