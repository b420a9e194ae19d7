/*
 * Records speech with arecord and turns it into text, either in two requests (start, then stop) or
 * in one blocking request. The two-request way keeps its child process, file and start time in one
 * mutex-guarded slot shared by start, status and stop, while the one-shot way never touches that
 * slot. Both ask on each call whether the audiocpp engine is in use and otherwise run the
 * speech-to-text script, whose printed answer goes through transcription_result. Failures travel
 * as a status with a sentence, and a script that reports failure becomes a 503.
 */
#include "artifacts/voice/listen.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include "artifacts/audiocpp/audiocpp.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/files.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::voice {

const json::Record<ListenBody>& ListenBody::json_record() {
  // The 6 repeats the member initializer in the header, so the two must change together.
  static const auto r = json::record<ListenBody>("ListenBody", json::field("seconds", &ListenBody::seconds).defaults_to(6));
  return r;
}

// A 0 must not reach arecord, which takes a duration of 0 as no limit. 6 stays 6 and 500 becomes
// 120.
std::uint32_t effective_seconds(std::uint32_t asked) { return asked == 0 ? 1 : std::min<std::uint32_t>(asked, 120); }

Result<SttPaths, api::ApiError> stt_locate() {
  SttPaths p;
  p.python = paths::venv_python("REZ_STT_HOME", ".local/share/rez-stt");
  // Without a match the script stays empty and the call still succeeds; only a missing interpreter
  // is an error.
  if (auto s = paths::tool_path("REZ_STT_SCRIPT", "stt/transcribe.py")) p.script = s->string();
  // With an error code exists() does not throw, so a path that cannot be examined also ends in the
  // 503.
  std::error_code ec;
  if (!std::filesystem::exists(p.python, ec))
    return std::unexpected(api::ApiError{
        503, "speech-to-text not installed (expected " + p.python.string() + "). See tools/stt/README.md"});
  return p;
}

Result<json::Value, api::ApiError> transcription_result(std::string_view out, std::string_view err) {
  const std::string text(text::trim(text::lossy_utf8(out)));
  json::Value v;
  if (auto parsed = json::parse(text)) {
    v = std::move(*parsed);
  } else {
    // Output that is not JSON, such as a traceback, is wrapped as a failed answer so that the code
    // below can treat both kinds alike.
    v = json::Object{{"ok", false}, {"error", text}, {"stderr", text::lossy_utf8(err)}};
  }
  if (v.is_object()) {
    // Only a real boolean true counts as success; the string "true" falls through to the 503.
    if (const json::Value* ok = v.find("ok"); ok && ok->is_bool() && ok->as_bool()) return v;
  }
  // Stays as it is for answers such as 42 or [1,2] and for objects without a text `error`. An
  // empty `error` does replace it.
  std::string sentence = "transcription failed";
  if (v.is_object()) {
    if (const json::Value* e = v.find("error"); e && e->is_string()) sentence = e->as_string();
    if (const json::Value* h = v.find("hint"); h && h->is_string() && !h->as_string().empty())
      sentence += " \u2014 " + h->as_string();
  }
  return std::unexpected(api::ApiError{503, std::move(sentence)});
}

struct Started {
  bool ok = true;
  // The same 600 that start() hands to arecord as its limit; change both together.
  std::uint32_t max_seconds = 600;
  static const json::Record<Started>& json_record();
};
// The default values are the idle answer that status() gives.
struct Recording {
  bool recording = false;
  std::uint64_t seconds = 0;
  static const json::Record<Recording>& json_record();
};

namespace {

using api::Failure;

// The one recording of the process.
struct Slot {
  // Held for every access to the three members below.
  std::mutex mu;
  // Filled does not mean still running: arecord ends by itself at its limit, and the entry stays
  // until stop() or the next start().
  std::optional<launch::Spawned> recording;
  std::filesystem::path file;
  // Steady clock, so that setting the system time does not distort the elapsed seconds.
  std::chrono::steady_clock::time_point started;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::filesystem::path temp_file(const std::string& name) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / name;
}

// Raw output has no header, so the reader must know the format: 16000 samples of 2 bytes make
// 32000 bytes a second, about 19 MB for 600 seconds.
std::vector<std::string> arecord_args(std::uint32_t seconds, const std::filesystem::path& file) {
  return {"-q", "-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-d", std::to_string(seconds), file.string()};
}

Failure failure_of(api::ApiError e) { return api::error_body(e.status, std::move(e.message)); }

// A failed try_wait counts as running, so start() then answers 409 instead of launching a second
// arecord.
bool still_running(launch::Spawned& r) {
  auto w = r.child.try_wait();
  return !w || !w->has_value();
}

// Nothing when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Result<Started, Failure> start(api::Context&) {
  // The script install is checked before recording, so nobody dictates into a setup that cannot
  // transcribe.
  if (!audiocpp::engine_is_audiocpp())
    if (auto stt = stt_locate(); !stt) return std::unexpected(failure_of(stt.error()));
  const auto file = temp_file("rez-dictation.raw");
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (s.recording) {
    if (still_running(*s.recording)) return std::unexpected(api::error_body(409, "already recording \u2014 stop first"));
    // The earlier recording ended by itself and was never fetched. Its job is released and the
    // slot emptied before the same file name is used again.
    launch::release_job(s.recording->job);
    s.recording.reset();
  }
  launch::Command cmd("arecord", arecord_args(600, file));
  cmd.in = cmd.out = cmd.err = launch::Stdio::Null;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) {
    std::string e = spawned.error();
    // Keeps only what follows the last ": ", so "spawn: No such file" becomes "No such file".
    if (auto at = e.rfind(": "); at != std::string::npos) e = e.substr(at + 2);
    return std::unexpected(api::error_body(503, "arecord: " + e + ". Is ALSA present?"));
  }
  // The slot is filled only after a successful launch, so a failed one leaves it empty.
  s.recording = std::move(*spawned);
  s.file = file;
  s.started = std::chrono::steady_clock::now();
  return Started{};
}

Recording status(api::Context&) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  // Leaves a finished recording in the slot, so stop() can still fetch its audio.
  if (!s.recording || !still_running(*s.recording)) return Recording{};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started);
  return Recording{true, static_cast<std::uint64_t>(secs.count())};
}

Result<json::Value, Failure> transcribe_file(const std::filesystem::path& file, std::uint64_t seconds, bool add_seconds) {
  if (audiocpp::engine_is_audiocpp()) {
    if (auto up = audiocpp::ensure_running(); !up) return std::unexpected(api::error_body(503, up.error()));
    // The audio is in memory before the file is removed, so the engine no longer needs the file.
    auto bytes = read_all(file);
    if (!bytes) return std::unexpected(api::error_body(500, "read recording: " + std::string(std::strerror(errno))));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    auto text = audiocpp::transcribe(*bytes);
    if (!text) return std::unexpected(api::error_body(500, text.error()));
    json::Object o{{"ok", true}, {"text", *text}, {"engine", "audiocpp"}};
    if (add_seconds) o.push_back("seconds", seconds);
    return json::Value(std::move(o));
  }
  auto stt = stt_locate();
  if (!stt) return std::unexpected(failure_of(stt.error()));
  // The script opens the file itself, so it may go only after the run. The limit grows with the
  // recording: 600 seconds give 600 / 4 + 30 = 180, and 3 give 30.
  auto ran = api::run_with_limit(stt->python.string(), {stt->script, "once", "--raw", file.string()}, seconds / 4 + 30);
  if (!ran) return std::unexpected(api::error_body(500, "transcriber: " + ran.error()));
  auto answer = transcription_result(ran->out, ran->err);
  if (!answer) return std::unexpected(failure_of(answer.error()));
  if (add_seconds && answer->is_object()) answer->as_object().set("seconds", seconds);
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return std::move(*answer);
}

// Takes the recording out of the slot, ends arecord and waits for it, so the file is no longer
// being written when it is read. Transcribing happens after the lock is released, so start() and
// status() need not wait for it.
Result<json::Value, Failure> stop(api::Context&) {
  std::optional<launch::Spawned> rec;
  std::filesystem::path file;
  std::uint64_t seconds = 0;
  {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    if (!s.recording) return std::unexpected(api::error_body(409, "not recording"));
    rec = std::move(s.recording);
    // A moved-from optional still holds a value, so without the reset the slot would look
    // occupied.
    s.recording.reset();
    file = s.file;
    (void)rec->child.signal(SIGTERM);
    (void)rec->child.wait();
    seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started).count());
    launch::release_job(rec->job);
  }
  return transcribe_file(file, seconds, true);
}

Result<json::Value, Failure> listen_once(api::Context&, const ListenBody& body) {
  const std::uint32_t n = effective_seconds(body.seconds);
  if (audiocpp::engine_is_audiocpp()) {
    // The engine is brought up before recording, so a failure shows before anyone speaks.
    if (auto up = audiocpp::ensure_running(); !up) return std::unexpected(api::error_body(503, up.error()));
    const auto file = temp_file("rez-listen-acpp-" + std::to_string(::getpid()) + ".raw");
    // arecord stops by itself after n seconds; the limit leaves 5 more, so 120 gives 125.
    if (auto rec = api::run_with_limit("arecord", arecord_args(n, file), n + 5); !rec)
      return std::unexpected(api::error_body(503, "arecord: " + rec.error()));
    const std::string bytes = read_all(file).value_or("");
    std::error_code ec;
    std::filesystem::remove(file, ec);
    auto text = audiocpp::transcribe(bytes);
    if (!text) return std::unexpected(api::error_body(500, text.error()));
    return json::Value(json::Object{{"ok", true}, {"text", *text}, {"engine", "audiocpp"}});
  }
  auto stt = stt_locate();
  if (!stt) return std::unexpected(failure_of(stt.error()));
  // Here the script does the recording too, so no file is passed and the limit covers both
  // listening and transcribing: 6 seconds give 66.
  auto ran = api::run_with_limit(stt->python.string(), {stt->script, "once", "--seconds", std::to_string(n)}, n + 60);
  if (!ran) return std::unexpected(api::error_body(500, "transcriber: " + ran.error()));
  auto answer = transcription_result(ran->out, ran->err);
  if (!answer) return std::unexpected(failure_of(answer.error()));
  return std::move(*answer);
}

}  // namespace

const json::Record<Started>& Started::json_record() {
  static const auto r = json::record<Started>("ListenStarted", json::field("ok", &Started::ok),
                                              json::field("maxSeconds", &Started::max_seconds));
  return r;
}
const json::Record<Recording>& Recording::json_record() {
  static const auto r = json::record<Recording>("ListenStatus", json::field("recording", &Recording::recording),
                                                json::field("seconds", &Recording::seconds));
  return r;
}

void listen_routes(api::Routes& routes) {
  routes.post("/api/listen/start", &start);
  routes.get("/api/listen/status", &status);
  routes.post("/api/listen/stop", &stop);
  routes.post("/api/listen", &listen_once);
}

}  // namespace rez::voice

REZ_JSON_RECORD(rez::voice::ListenBody);
REZ_JSON_RECORD(rez::voice::Started);
REZ_JSON_RECORD(rez::voice::Recording);
