/*
 * Speaks HTTP to a local speech engine and, in managed mode, starts and ends the server process
 * that answers it. Speech, transcripts, voices, status and health probes go through http_request,
 * with the base URL and model names taken from the environment. A child process started by
 * ensure_running is kept in one mutex-guarded slot, which stop empties. Neither speak, transcribe
 * nor voices starts the engine, so a caller that needs it up calls ensure_running first. Spoken
 * clips come back as raw bytes, and join_wavs merges them by walking their chunks without asking
 * the engine.
 */
#include "artifacts/audiocpp/audiocpp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "service/unix_process/unix_process.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/curl_lib.hpp"

namespace rez::audiocpp {

namespace {

std::string setting(const char* name, std::string_view fallback) {
  auto v = paths::env_text(name);
  return v ? *v : std::string(fallback);
}

// Shifting out the low byte first gives little-endian output whatever the host's byte order. 16000
// is 0x3E80 and goes out as 80 3E; bits above the sixteenth are dropped.
void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}
// The cast through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher bits. Bounds are not checked here: the caller makes sure that two bytes exist from `at`,
// or four for get_u32.
std::uint32_t get_u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
}
std::uint32_t get_u32(std::string_view d, std::size_t at) { return get_u16(d, at) | get_u16(d, at + 2) << 16; }

// Builds the 44 bytes that precede the samples, with sizes derived from the arguments. For one
// channel at 16000 Hz and 16 bits, the byte rate is 16000 * 2 * 1 = 32000 and the block size 2.
std::string pcm_header(std::uint32_t data_len, std::uint32_t channels, std::uint32_t rate, std::uint32_t bits) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size leaves out its own eight leading bytes, hence 44 - 8 = 36 plus the data: four
  // sample bytes give 40 in a 48-byte file.
  put_u32(h, data_len + 36u);
  h += "WAVE";
  h += "fmt ";
  // The fmt chunk holds 16 bytes of content, and format code 1 means plain PCM.
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, channels);
  put_u32(h, rate);
  put_u32(h, rate * (bits / 8) * channels);
  put_u16(h, (bits / 8) * channels);
  put_u16(h, bits);
  h += "data";
  put_u32(h, data_len);
  return h;
}

// libcurl may deliver one body in many pieces, so each is appended. Returning a count other than
// the one received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The answer carries only the numeric code from curl, so the wording is supplied here whatever
// phrase the server sent. A code not listed gives an empty phrase, which status_text leaves out
// together with its space.
std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(const HttpAnswer& a) {
  std::string s = std::to_string(a.status);
  if (!a.reason.empty()) s += " " + a.reason;
  return s;
}

// Redirects count as failures too, as http_request does not ask curl to follow them.
bool ok_status(unsigned s) { return s >= 200 && s <= 299; }

// `mu` guards `server`. An empty `server` means that no child process is held, though an engine
// started elsewhere may still be answering.
struct ServerSlot {
  std::mutex mu;
  std::optional<launch::Spawned> server;
};
std::once_flag g_slot_made;
ServerSlot* g_slot = nullptr;
// The slot is made on first use and never deleted, so no destructor touches the held child while
// the process exits; ending the server is left to stop().
ServerSlot& slot() {
  std::call_once(g_slot_made, [] { g_slot = new ServerSlot(); });
  return *g_slot;
}

}  // namespace

std::string base_url() { return setting("REZ_AUDIOCPP_URL", "http://127.0.0.1:8081"); }
// Just the exact text "0" turns managed mode off. Values such as "false", "no", " 0" or an empty
// one leave it on.
bool managed() {
  auto v = paths::env_text("REZ_AUDIOCPP_MANAGED");
  return !(v && *v == "0");
}
fs::path server_bin() {
  if (auto v = paths::env_text("REZ_AUDIOCPP_BIN")) return *v;
  return paths::home_dir() / ".local/share/rez-audiocpp/bin/audiocpp_server";
}
// The error_code overload turns a failed lookup into "not there" instead of an exception. A folder
// at the path counts as present, a dangling link does not, and with managed mode off the binary
// does not matter.
bool available() {
  std::error_code ec;
  const fs::path bin = server_bin();
  if (!bin.empty() && fs::exists(bin, ec)) return true;
  return !managed();
}
fs::path config_path() {
  if (auto v = paths::env_text("REZ_AUDIOCPP_CONFIG")) return *v;
  return paths::home_dir() / ".local/share/rez-audiocpp/server.json";
}
fs::path home() {
  if (auto v = paths::env_text("REZ_AUDIOCPP_HOME")) return *v;
  return paths::home_dir() / ".local/share/rez-audiocpp";
}
std::string stt_model() { return setting("REZ_AUDIOCPP_STT_MODEL", "stt"); }
std::string tts_model() { return setting("REZ_AUDIOCPP_TTS_MODEL", "tts"); }
std::string podcast_model() { return setting("REZ_AUDIOCPP_PODCAST_MODEL", "vibevoice"); }
bool engine_is_audiocpp() {
  auto v = paths::env_text("REZ_AUDIO_ENGINE");
  return v && text::ascii_iequals(*v, "audiocpp");
}

Port port_of(std::string_view base) {
  // The port follows the scheme's "//host:" only when the URL names one; a
  // URL without a port keeps the default rather than handing the server
  // the host part.
  Port p{"8081", 8081};
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return p;
  std::string_view tail = base.substr(colon + 1);
  const auto slash = tail.find('/');
  if (slash != std::string_view::npos) tail = tail.substr(0, slash);
  std::uint16_t n = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  // The whole tail must be a number that fits 16 bits: "99999" overflows, and "80a" stops before
  // the end. Both fall back to 8081.
  if (ec != std::errc() || end != tail.data() + tail.size() || tail.empty()) return p;
  return Port{std::string(tail), n};
}

// An answer with an error status still counts as success here. Callers therefore check twice:
// first that there was an answer, then its status.
Result<HttpAnswer, std::string> http_request(std::string_view method, const std::string& url,
                                             std::optional<std::string> json_body) {
  auto lib = curl_lib::api();
  if (!lib) return std::unexpected(lib.error().message);
  const curl_lib::Api& curl = **lib;
  CURL* c = curl.easy_init();
  if (!c) std::abort();  // only when the library is out of memory at start
  HttpAnswer a;
  curl_slist* headers = nullptr;
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  // Without this, curl may use signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_PROXY, "");
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (json_body) {
    headers = curl.slist_append(headers, "content-type: application/json");
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying the body, so json_body must stay alive and unchanged
    // until easy_perform returns. The explicit size spares curl from measuring the text up to its
    // first NUL.
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  }
  // Set after the body option, which by itself implies POST. curl copies this string, so the
  // temporary may end with the statement.
  curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  const CURLcode rc = curl.easy_perform(c);
  long code = 0;
  // The code has to be read before the handle is released. `rc` is judged only after both frees,
  // so the failing path leaks neither headers nor handle.
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl.slist_free_all(headers);
  curl.easy_cleanup(c);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl.easy_strerror(rc)));
  a.status = static_cast<unsigned>(code);
  a.reason = reason_phrase(a.status);
  return a;
}

// Only a 2xx answer whose JSON object has "status" equal to the string "ok" passes. No connection,
// a 503, a body that is not JSON or {"status":"loading"} all give false.
bool healthy() {
  auto a = http_request("GET", base_url() + "/health");
  if (!a || !ok_status(a->status)) return false;
  auto v = json::parse(a->body);
  if (!v || !v->is_object()) return false;
  const json::Value* s = v->find("status");
  return s && s->is_string() && s->as_string() == "ok";
}

// Health is asked first, so an engine that already answers is used in either mode, whatever is
// installed. After that the refusals go from mode to binary to config to port, and a process is
// spawned only when none of them applies.
Result<void, std::string> ensure_running() {
  if (healthy()) return {};
  const std::string base = base_url();
  if (!managed())
    return std::unexpected("no audio engine is reachable at " + base +
                           " (attach mode, REZ_AUDIOCPP_MANAGED=0) — start the Audio Engine app, or unset "
                           "REZ_AUDIOCPP_MANAGED to let rez run its own");
  std::error_code ec;
  const fs::path bin = server_bin();
  if (!fs::exists(bin, ec))
    return std::unexpected("audio.cpp server binary not found at " + bin.string() +
                           " — set REZ_AUDIOCPP_BIN or run setup");
  const fs::path config = config_path();
  if (!fs::exists(config, ec))
    return std::unexpected("audio.cpp config not found at " + config.string() +
                           " — set REZ_AUDIOCPP_CONFIG or run setup");
  const Port port = port_of(base);
  {
    // The lock makes concurrent callers start one server between them. It is released before the
    // long wait below, so a second caller may find the child running but not yet healthy; it then
    // skips the spawn and polls as well.
    auto& s = slot();
    std::lock_guard lk(s.mu);
    // Asked again under the lock because another caller may have brought the engine up while this
    // one waited.
    if (healthy()) return {};
    bool running = false;
    if (s.server) {
      // The outer result tells whether the query worked, the inner optional whether the child has
      // exited. Only a query that worked and found no exit counts as running.
      auto done = s.server->child.try_wait();
      running = done && !done->has_value();
      // An ended server is forgotten, not killed: its group is let go.
      if (!running) {
        launch::release_job(s.server->job);
        s.server.reset();
      }
    }
    if (!running) {
      // Whoever holds the port has just failed the health check, so the conflict is named here
      // instead of starting a child that could not take the port.
      if (auto busy = unix_process::port_busy_message(port.number, "audio.cpp server")) return std::unexpected(*busy);
      // The port comes from the same URL that healthy() polls, while the host is fixed to
      // loopback.
      launch::Command cmd(bin.string(), {"--config", config.string(), "--backend", "cpu", "--host", "127.0.0.1",
                                         "--port", port.text, "--no-ui"});
      cmd.cwd = home();
      cmd.in = cmd.out = cmd.err = launch::Stdio::Null;
      auto started = unix_process::spawn(std::move(cmd));
      if (!started) return std::unexpected("spawning audio.cpp server: " + started.error().message);
      s.server = std::move(*started);
    }
  }
  // The deadline uses the monotonic clock, so changes to the wall clock cannot stretch or shorten
  // it. On a timeout the child stays in the slot, and a later call can find it still running and
  // wait for it again.
  const std::int64_t deadline = clock::monotonic_ms() + 25'000;
  while (true) {
    if (clock::monotonic_ms() >= deadline) return std::unexpected(std::string("audio.cpp server did not become healthy in time"));
    if (healthy()) return {};
    clock::sleep_for(std::chrono::milliseconds(300));
  }
}

void stop() {
  if (!g_slot) return;
  auto& s = slot();
  std::lock_guard lk(s.mu);
  // Nothing is held when the engine was only attached to, so an engine started elsewhere is left
  // alone.
  if (!s.server) return;
  (void)launch::kill_tree(s.server->job);
  (void)s.server->child.wait();
  // By now the job has been killed and the child waited for. Emptying the slot lets a later
  // ensure_running start a fresh server.
  s.server.reset();
}

// Returns one of two shapes: model names and the engine's model list when healthy, otherwise the
// mode and whether the binary exists.
json::Value status() {
  const std::string base = base_url();
  json::Object o;
  if (healthy()) {
    // Stays null when the request fails or the body is not JSON. The HTTP status is not looked at,
    // so a JSON body sent with a 500 is still passed on.
    json::Value models(nullptr);
    if (auto a = http_request("GET", base + "/v1/models"))
      if (auto v = json::parse(a->body)) models = std::move(*v);
    o.push_back("reachable", true);
    o.push_back("base", base);
    o.push_back("sttModel", stt_model());
    o.push_back("ttsModel", tts_model());
    o.push_back("podcastModel", podcast_model());
    o.push_back("models", std::move(models));
  } else {
    std::error_code ec;
    o.push_back("reachable", false);
    o.push_back("base", base);
    o.push_back("managed", managed());
    o.push_back("binPresent", fs::exists(server_bin(), ec));
  }
  return json::Value(std::move(o));
}

Result<std::vector<std::string>, std::string> voices() {
  auto a = http_request("GET", base_url() + "/v1/audio/voices?model=" + tts_model());
  if (!a) return std::unexpected("audio.cpp voices request: " + a.error());
  if (!ok_status(a->status)) return std::unexpected("audio.cpp voices failed (" + status_text(*a) + ")");
  auto v = json::parse(a->body);
  if (!v) return std::unexpected("audio.cpp voices response: " + v.error().text());
  // Items that are not strings are skipped: ["alba",{"id":"x"},"bert",3] gives alba and bert. An
  // answer without a "voices" array gives an empty list, not an error.
  std::vector<std::string> out;
  if (v->is_object())
    if (const json::Value* list = v->find("voices"); list && list->is_array())
      for (const auto& item : list->as_array())
        if (item.is_string()) out.push_back(item.as_string());
  return out;
}

json::Value speech_request(std::string_view text, std::optional<std::string_view> voice, float speed) {
  json::Object o;
  o.push_back("model", tts_model());
  o.push_back("input", std::string(text));
  // JSON has no infinity or NaN, so such a speed is sent as null. The conversion helper lets 1.1f
  // be written as 1.1, where a plain widening would show the float's rounding error.
  o.push_back("speaking_rate", std::isfinite(speed) ? json::Value(json::detail::float_as_double(speed)) : json::Value(nullptr));
  if (voice && !voice->empty()) o.push_back("voice", std::string(*voice));
  return json::Value(std::move(o));
}

Result<std::string, std::string> speak(std::string_view text, std::optional<std::string_view> voice, float speed) {
  auto a = http_request("POST", base_url() + "/v1/audio/speech", json::write(speech_request(text, voice, speed)));
  if (!a) return std::unexpected("audio.cpp speech request: " + a.error());
  // The body is made valid UTF-8 before it is shortened, since error_tail finds its cut by looking
  // at UTF-8 bytes.
  if (!ok_status(a->status))
    return std::unexpected("audio.cpp speech failed (" + status_text(*a) + "): " + error_tail(text::lossy_utf8(a->body)));
  return std::move(a->body);
}

std::string mono16k_wav(std::string_view samples) {
  std::string out = pcm_header(static_cast<std::uint32_t>(samples.size()), 1, 16000, 16);
  out.append(samples);
  return out;
}

// The samples go into a temporary WAV and the engine is sent its path, not the audio, so it must
// be able to read this machine's files. Empty input returns at once, without a file or a request.
Result<std::string, std::string> transcribe(std::string_view samples) {
  if (samples.empty()) return std::string();
  // A private folder of our own and a name mkstemp picks: nobody else can
  // put a file or a link where the engine will read.
  std::string dir_tmpl = (fs::temp_directory_path() / "rez-audiocpp-XXXXXX").string();
  // mkdtemp fills in the X's within the string itself, so `dir` is taken from it only afterwards.
  // The folder is created with access for its owner alone.
  if (!::mkdtemp(dir_tmpl.data())) return std::unexpected("writing STT temp wav: " + std::string(std::strerror(errno)));
  const fs::path dir = dir_tmpl;
  std::string file_tmpl = (dir / "speech-XXXXXX.wav").string();
  // The 4 is the length of ".wav", which tells mkstemps where the X's end.
  const int fd = ::mkstemps(file_tmpl.data(), 4);
  // Removes the folder with whatever it holds. Errors are swallowed so that they cannot replace
  // the result being returned.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (fd < 0) {
    // Saved first because the removal may overwrite errno.
    const int e = errno;
    cleanup();
    return std::unexpected("writing STT temp wav: " + std::string(std::strerror(e)));
  }
  const std::string wav = mono16k_wav(samples);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from `done`. An interrupted
  // call is retried; a return of zero counts as failure, or the loop might never end.
  while (done < wav.size()) {
    const ssize_t n = ::write(fd, wav.data() + done, wav.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      cleanup();
      return std::unexpected("writing STT temp wav: " + std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  json::Object req;
  req.push_back("model", stt_model());
  req.push_back("audio", file_tmpl);
  auto a = http_request("POST", base_url() + "/v1/audio/transcriptions", json::write(json::Value(std::move(req))));
  // The engine has answered or failed by now, so the file is no longer needed. Removing it before
  // the checks covers every return below.
  cleanup();
  if (!a) return std::unexpected("audio.cpp transcription request: " + a.error());
  if (!ok_status(a->status))
    return std::unexpected("audio.cpp transcription failed (" + status_text(*a) +
                           "): " + error_tail(text::lossy_utf8(a->body)));
  auto v = json::parse(a->body);
  if (!v) return std::unexpected("audio.cpp transcription response: " + v.error().text());
  if (v->is_object())
    if (const json::Value* t = v->find("text"); t && t->is_string()) return std::string(text::trim(t->as_string()));
  return std::string();
}

// Keeps the end of a long message: at most 300 bytes after the ellipsis. If the cut lands inside a
// UTF-8 character, it moves forward past the continuation bytes. For "é" followed by 299 letters,
// the cut moves from 1 to 2 and the 299 letters remain.
std::string error_tail(std::string_view body) {
  std::string_view t = text::trim(body);
  if (t.size() <= 300) return std::string(t);
  std::size_t cut = t.size() - 300;
  while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
  return "…" + std::string(t.substr(cut));
}

std::pair<std::string, std::string> podcast_voices() {
  std::string first = setting("REZ_AUDIOCPP_PODCAST_VOICE1", "alba");
  // Without its own setting, the second voice is the same as the first.
  std::string second = setting("REZ_AUDIOCPP_PODCAST_VOICE2", first);
  return {std::move(first), std::move(second)};
}

// Walks each clip's chunks up to its data and collects the samples, then writes one header for
// them all. The first clip sets the format; later samples are appended unconverted. One bad clip
// fails the whole join.
Result<Joined, std::string> join_wavs(const std::vector<std::string>& clips) {
  const std::string not_wav = "a synthesized clip was not a WAV";
  std::string data;
  std::uint32_t channels = 0, rate = 0, bits = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    std::string_view c = clips[i];
    if (c.size() < 12 || c.substr(0, 4) != "RIFF" || c.substr(8, 4) != "WAVE") return std::unexpected(not_wav);
    std::uint32_t ch = 0, rt = 0, bt = 0;
    bool found = false;
    // Offsets are 64-bit, so a chunk size near 4 GiB moves past the end of the clip instead of
    // wrapping round.
    std::uint64_t at = 12;
    while (at + 8 <= c.size()) {
      const std::string_view id = c.substr(at, 4);
      const std::uint64_t size = get_u32(c, at + 4);
      const std::uint64_t content = at + 8;
      // A fmt chunk with fewer than 16 bytes left in the clip is ignored. Channels, rate and bits
      // sit at offsets 2, 4 and 14; the format code at offset 0 is not read.
      if (id == "fmt " && content + 16 <= c.size()) {
        ch = get_u16(c, content + 2);
        rt = get_u32(c, content + 4);
        bt = get_u16(c, content + 14);
      }
      if (id == "data") {
        // A declared size larger than the clip is cut to what is there: 5000 declared with 100
        // bytes present takes 100.
        const std::uint64_t len = std::min<std::uint64_t>(size, c.size() - content);
        data.append(c.substr(content, len));
        if (i == 0) channels = ch, rate = rt, bits = bt;
        found = true;
        break;
      }
      // Chunks are padded to an even length that the size does not count, so an "abc" chunk moves
      // the offset by 8 + 3 + 1 = 12.
      at = content + size + (size & 1);
    }
    if (!found) return std::unexpected(not_wav);
  }
  if (clips.empty()) return std::unexpected(std::string("no clips to join"));
  const auto len = static_cast<std::uint32_t>(data.size());
  Joined j;
  j.wav = pcm_header(len, channels, rate, bits);
  j.wav += data;
  const std::uint32_t byte_rate = rate * (bits / 8) * channels;
  // 4900 bytes of 24000 Hz mono 16-bit sound last 4900 / 48000, about 0.1 s. A clip whose data
  // came before its fmt leaves the format at zero, and the guard then gives 0 seconds instead of
  // dividing by zero.
  j.seconds = byte_rate == 0 ? 0.0f : static_cast<float>(data.size()) / static_cast<float>(byte_rate);
  return j;
}

}  // namespace rez::audiocpp
