/*
 * Turns text into WAV clips kept in a cache folder, reports which engines and voices are usable,
 * and plays clips through a local player. A request enters at synthesize, which trims the text,
 * clamps the speed and picks audiocpp or the synth script. Both paths derive a key from engine,
 * voice, speed and text, take that key's mutex, look in the cache, and on a miss produce a part
 * file that is renamed into place. Process-wide state sits in mutex-guarded statics: the key
 * locks, the status kept for under a minute, and the current player.
 */
#include "artifacts/tts/tts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/filesys.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "artifacts/audiocpp/audiocpp.hpp"

namespace rez::tts {

const json::Record<Voice>& Voice::json_record() {
  static const auto r = json::record<Voice>("Voice", json::field("id", &Voice::id),
                                            json::field("label", &Voice::label),
                                            json::field("installed", &Voice::installed));
  return r;
}

// The script may leave out voices and note. An entry lacking another field fails to convert, which
// makes compute_status drop the script's whole list.
const json::Record<Engine>& Engine::json_record() {
  static const auto r = json::record<Engine>(
      "Engine", json::field("id", &Engine::id), json::field("name", &Engine::name),
      json::field("available", &Engine::available), json::field("quality", &Engine::quality),
      json::field("voices", &Engine::voices).defaulted(), json::field("note", &Engine::note).defaulted());
  return r;
}

const json::Record<SpeechStatus>& SpeechStatus::json_record() {
  static const auto r = json::record<SpeechStatus>(
      "SpeechStatus", json::field("engines", &SpeechStatus::engines), json::field("active", &SpeechStatus::active),
      json::field("activeVoice", &SpeechStatus::active_voice),
      json::field("fallbackOnly", &SpeechStatus::fallback_only),
      json::field("setupHint", &SpeechStatus::setup_hint));
  return r;
}

// Only the text is required; an absent speed reads as 1.0.
const json::Record<SayBody>& SayBody::json_record() {
  static const auto r = json::record<SayBody>("SayBody", json::field("text", &SayBody::text),
                                              json::field("engine", &SayBody::engine).defaulted(),
                                              json::field("voice", &SayBody::voice).defaulted(),
                                              json::field("speed", &SayBody::speed).defaults_to(1.0f));
  return r;
}

const json::Record<SpeechClip>& SpeechClip::json_record() {
  static const auto r = json::record<SpeechClip>(
      "SpeechClip", json::field("key", &SpeechClip::key), json::field("url", &SpeechClip::url),
      json::field("seconds", &SpeechClip::seconds), json::field("engine", &SpeechClip::engine),
      json::field("voice", &SpeechClip::voice), json::field("cached", &SpeechClip::cached));
  return r;
}

namespace {

std::optional<std::string> find_on_path(const char* name) {
  return launch::resolve_program(name, env::raw("PATH").value_or(""));
}

// Used for both the cache key and the script's argument, so speeds that print alike share one
// clip: 1.0 and 1.004 both become "1.00".
std::string two_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The launcher words a failed start as "could not start P: E"; a script
// run reports it as "P: E".
std::string start_failure(std::string sentence) {
  constexpr std::string_view prefix = "could not start ";
  if (std::string_view(sentence).starts_with(prefix)) sentence.erase(0, prefix.size());
  return sentence;
}

// One mutex per clip key, so that two requests for the same clip run the
// producer once; the second finds the clip in the cache.
std::shared_ptr<std::mutex> key_lock(const std::string& key) {
  static std::mutex guard;
  // Weak pointers let a mutex die with its last user; the map alone does not keep it alive.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lk(guard);
  // Sweeping dead entries on each call keeps the map from growing with every clip ever requested.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[key];
  // The last user may have let go since the sweep, so the pointer can still be empty here and a
  // new mutex is then made.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// The number beside the status is the monotonic time in milliseconds at which it was stored.
struct StatusCache {
  std::mutex mu;
  std::optional<std::pair<SpeechStatus, std::int64_t>> entry;
};
StatusCache& status_cache() {
  static StatusCache c;
  return c;
}

// Holds at most one player. One that ends by itself stays here until the next play or stop waits
// for it.
struct PlayerSlot {
  std::mutex mu;
  std::optional<launch::Spawned> player;
};
PlayerSlot& player_slot() {
  static PlayerSlot s;
  return s;
}

std::optional<SpeechClip> cached_clip(const std::string& key, const fs::path& path, const std::string& engine,
                                      const std::string& voice) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A plain WAV header takes 44 bytes, so a file no longer than that has no samples and counts as
  // a miss, as does a missing one. A longer file with an unreadable length is still a hit, with 0
  // seconds.
  if (ec || size <= 44) return std::nullopt;
  return SpeechClip{key, "/api/tts/clip/" + key + ".wav", wav_seconds(path).value_or(0.0f), engine, voice, true};
}

// The spoken texts and clips are the user's alone, whatever the umask.
Result<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail if the last path component is a symlink. The mode applies only
  // when the file is created; a leftover file is truncated and keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  const int e = filesys::real().write_all(fd, bytes);
  ::close(fd);
  if (e != 0) return std::unexpected(path.string() + ": " + std::strerror(e));
  return {};
}

Result<SpeechClip, std::string> synthesize_audiocpp(const std::string& text, const SayBody& req, float speed) {
  if (auto up = audiocpp::ensure_running(); !up) return std::unexpected(up.error());
  const std::string engine = "audiocpp";
  const std::string voice = req.voice.value_or("");
  const std::string key = cache_key(engine, voice, speed, text);
  auto path = clip_path(key);
  if (!path) return std::unexpected(std::string("bad clip key"));
  // The pointer must be declared before the guard: locals are destroyed in reverse, so the mutex
  // is unlocked before the last reference to it can go.
  auto lock = key_lock(key);
  std::lock_guard held(*lock);
  // Looking only after the lock is held lets a request that waited find the clip the first one
  // made.
  if (auto hit = cached_clip(key, *path, engine, voice)) return *hit;
  std::error_code ec = paths::create_private_dirs(path->parent_path());
  if (ec) return std::unexpected(error_text(ec));
  std::optional<std::string_view> v;
  if (req.voice) v = *req.voice;
  std::string bytes;
  // An exception becomes an ordinary error here, so the route can answer it like any other
  // failure.
  try {
    auto spoken = audiocpp::speak(text, v, speed);
    if (!spoken) return std::unexpected(spoken.error());
    bytes = std::move(*spoken);
  } catch (const std::exception& e) {
    return std::unexpected("audiocpp tts task: " + std::string(e.what()));
  }
  // The part file sits in the same folder as the clip, so the rename replaces the name in one step
  // and a reader of the clip path does not see a half-written file.
  const fs::path part = cache_dir() / (key + ".part.wav");
  if (auto w = write_file(part, bytes); !w) return std::unexpected(w.error());
  fs::rename(part, *path, ec);
  if (ec) return std::unexpected(error_text(ec));
  prune_cache();
  return SpeechClip{key, "/api/tts/clip/" + key + ".wav", wav_seconds(*path).value_or(0.0f), engine, voice, false};
}

// Runs the synth script once per missing clip. The text goes in through a file and the sound comes
// out through another; standard output carries only a JSON answer about the clip.
Result<SpeechClip, std::string> synthesize_script(const std::string& text, const SayBody& req, float speed) {
  const SpeechStatus st = status();
  // The defaults are settled before the key is made, so a request that names no engine shares its
  // clip with one that names the active engine. This call may itself run the script when the
  // cached status is stale.
  const std::string engine = req.engine ? *req.engine : st.active.value_or("piper");
  const std::string voice = req.voice ? *req.voice : st.active_voice.value_or("");
  const std::string key = cache_key(engine, voice, speed, text);
  auto path = clip_path(key);
  if (!path) return std::unexpected(std::string("bad clip key"));
  auto lock = key_lock(key);
  std::lock_guard held(*lock);
  if (auto hit = cached_clip(key, *path, engine, voice)) return *hit;

  const fs::path dir = cache_dir();
  std::error_code ec = paths::create_private_dirs(dir);
  if (ec) return std::unexpected(error_text(ec));
  const fs::path txt = dir / (key + ".txt");
  const fs::path part = dir / (key + ".part.wav");
  if (auto w = write_file(txt, text); !w) return std::unexpected(w.error());

  // The system voice id is passed to the script as "auto", while the key keeps the id. The run is
  // given 180 seconds.
  EngineRun run{interpreter(),
                {synth_script().string(), "say", "--text-file", txt.string(), "--out", part.string(), "--engine",
                 engine == kSystemVoiceId ? "auto" : engine, "--voice", voice, "--speed", two_decimals(speed)},
                180};
  auto out = run_engine(run);
  // The text file goes whether the run worked or not, so the check of the result comes after it.
  fs::remove(txt, ec);
  if (!out) {
    fs::remove(part, ec);
    return std::unexpected(out.error());
  }
  // A zero exit is not enough: the output must parse as JSON before the part file becomes a clip.
  auto answer = json::parse(*out);
  if (!answer) return std::unexpected("the speech engine returned something unreadable: " + answer.error().text());
  fs::rename(part, *path, ec);
  if (ec) return std::unexpected(error_text(ec));
  prune_cache();

  SpeechClip clip{key, "/api/tts/clip/" + key + ".wav", 0.0f, engine, voice, false};
  double secs = 0;
  // The length comes from the script's answer and stays 0 if that gives no number. Engine and
  // voice are likewise replaced by what the script says it used, which matters after "auto".
  if (const json::Value* s = answer->find("seconds"); s && s->get_f64(secs)) clip.seconds = static_cast<float>(secs);
  if (const json::Value* e = answer->find("engine"); e && e->is_string()) clip.engine = e->as_string();
  if (const json::Value* v = answer->find("voice"); v && v->is_string()) clip.voice = v->as_string();
  return clip;
}

}  // namespace

fs::path speech_home() { return paths::env_or_home("REZ_TTS_HOME", ".local/share/rez-tts"); }

fs::path interpreter() { return paths::venv_python("REZ_TTS_HOME", ".local/share/rez-tts"); }

// The first existing file wins: the environment override, then the tools folder. The last path is
// returned unchecked, so a caller must test it, as installed does.
fs::path synth_script() {
  if (auto v = paths::env_text("REZ_TTS_SCRIPT")) {
    std::error_code ec;
    if (fs::is_regular_file(*v, ec)) return *v;
  }
  if (auto t = paths::tools_dir()) {
    std::error_code ec;
    const fs::path p = *t / "tts/synth.py";
    if (fs::is_regular_file(p, ec)) return p;
  }
  return paths::home_dir() / ".local/share/rez-zevireru/tools/tts/synth.py";
}

// An empty XDG_CACHE_HOME counts as unset; otherwise the clips would land under a relative path.
fs::path cache_dir() {
  const auto xdg = paths::env_text("XDG_CACHE_HOME");
  const fs::path base = xdg && !xdg->empty() ? fs::path(*xdg) : paths::home_dir() / ".cache";
  return base / "rez-zevireru/tts";
}

// Both halves are needed. The existence check follows symlinks, so an interpreter link with no
// target counts as missing.
bool installed() {
  std::error_code ec;
  return fs::exists(interpreter(), ec) && fs::is_regular_file(synth_script(), ec);
}

// Builds a 32-digit name from two 64-bit hashes of the same bytes, one read forwards and one
// backwards from a different seed. Any change here gives existing clips new names, so they would
// no longer be found.
std::string cache_key(std::string_view engine, std::string_view voice, float speed, std::string_view text) {
  std::string s;
  // The separator byte keeps field borders apart: engine "ab" with voice "c" must not hash like
  // engine "a" with voice "bc".
  s.append(engine).push_back('\x01');
  s.append(voice).push_back('\x01');
  s.append(two_decimals(speed)).push_back('\x01');
  s.append(text);
  constexpr std::uint64_t M = 0x1000000001B3ull;
  std::uint64_t f = 0xCBF29CE484222325ull, b = 0x84222325CBF29CE4ull;
  // The multiplication is meant to wrap; unsigned arithmetic does so modulo 2^64.
  for (unsigned char c : s) f = (f ^ c) * M;
  for (auto it = s.rbegin(); it != s.rend(); ++it) b = (b ^ static_cast<unsigned char>(*it)) * M;
  // Zero padding keeps the key at 32 digits even for a small hash, which clip_path insists on. The
  // extra byte is the terminator.
  char out[33];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(f),
                static_cast<unsigned long long>(b));
  return out;
}

// Accepts 32 hex digits and nothing else, so a name from a URL cannot bring a slash or a dot into
// the path. Letter case is kept, and so matters to the file lookup.
std::optional<fs::path> clip_path(std::string_view key) {
  if (key.size() != 32) return std::nullopt;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return cache_dir() / (std::string(key) + ".wav");
}

// Walks the RIFF chunks to the sample data and divides its bytes by the bytes per second. For
// 44100 data bytes of 16-bit mono at 22050 Hz, a frame is 2 bytes and the result is 44100 / (2 *
// 22050) = 1 second.
std::optional<float> wav_seconds_of(std::string_view d) {
  const std::size_t n = d.size();
  if (n < 44 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WAVE") return std::nullopt;
  // WAV numbers are little-endian. Going through unsigned char stops a byte of 0x80 or more from
  // being sign-extended where char is signed.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::uint32_t channels = 0, rate = 0, bits = 0;
  std::uint64_t at = 12;
  while (true) {
    if (at + 8 > n) return std::nullopt;
    const std::string_view id = d.substr(at, 4);
    const std::uint64_t size = u32(at + 4);
    // Offsets count from the chunk's start: 8 bytes of id and size, 2 of format tag, then channels
    // at 10, rate at 12 and bits at 22. The last field ends at 24, hence the bound.
    if (id == "fmt " && at + 24 <= n) {
      channels = u16(at + 10);
      rate = u32(at + 12);
      bits = u16(at + 22);
    }
    if (id == "data") {
      // A zero rate also means that no format chunk came before the data.
      if (rate == 0) return std::nullopt;
      // The division is integral, so fewer than 8 bits per sample, or no channels, gives a zero
      // frame, which is refused rather than divided by.
      const std::uint64_t frame = static_cast<std::uint64_t>(channels) * (bits / 8);
      if (frame == 0) return std::nullopt;
      const std::uint64_t present = n - (at + 8);
      // The size field may claim more than the file holds, as in a stream or a cut-off file; only
      // bytes that are present count.
      const std::uint64_t len = std::min(size, present);
      return static_cast<float>(len) / (static_cast<float>(frame) * static_cast<float>(rate));
    }
    // Chunks are padded to an even length, so one of 5 bytes takes 8 + 5 + 1 = 14. The 64-bit
    // position cannot wrap on a 32-bit size and grows by at least 8, so the loop ends.
    at = at + 8 + size + (size & 1);
    if (at + 8 > n) return std::nullopt;
  }
}

std::optional<float> wav_seconds(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return wav_seconds_of(ss.str());
}

// Deletes the files written longest ago until the total fits the limit. A cache hit does not touch
// the time, so the order is by age and not by last use. With a limit of 100 and files of 60, 30
// and 40, oldest first, removing the 60 leaves 70 and the loop stops.
void prune_cache(const fs::path& dir, std::uint64_t limit) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type mtime;
  };
  std::vector<Entry> files;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code e2;
    // The regular-file test follows links, so symlinks need their own check to be left alone.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const auto size = it->file_size(e2);
    // A file that vanishes during the scan is skipped, not treated as a failure of the whole pass.
    if (e2) continue;
    const auto mtime = it->last_write_time(e2);
    if (e2) continue;
    files.push_back({it->path(), size, mtime});
    total += size;
  }
  if (total <= limit) return;
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const auto& f : files) {
    if (total <= limit) break;
    std::error_code e3;
    // Only a real removal lowers the total; if one fails, the next oldest file is tried.
    if (fs::remove(f.path, e3) && !e3) total -= f.size;
  }
}

void prune_cache() { prune_cache(cache_dir()); }

// Returns the program's standard output, or one sentence saying why there is none. A failed start
// and a timeout are told apart before the exit status is looked at.
Result<std::string, std::string> run_engine(const EngineRun& run) {
  launch::Command cmd(run.program.string(), run.args);
  for (const auto& v : run.unset_env) cmd.remove_env(v);
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(run.limit_secs);
  limits.max_output = 64 * 1024 * 1024;
  auto out = launch::run(std::move(cmd), limits);
  if (!out) return std::unexpected(start_failure(out.error()));
  if (out->timed_out) return std::unexpected("the speech engine timed out after " + std::to_string(run.limit_secs) + "s");
  if (out->status.success()) return std::move(out->out);
  // The program may print bytes that are not UTF-8, and this text can end up in a JSON answer.
  const std::string err = text::lossy_utf8(out->err);
  std::string last;
  std::size_t start = 0;
  // Keeps the last non-blank line, since a Python traceback ends with the exception itself:
  // "Traceback ...", then "ValueError: no model", yields the latter. Text ending in a newline
  // gives one more, empty line, which is ignored.
  while (start <= err.size()) {
    std::size_t nl = err.find('\n', start);
    std::string_view line = std::string_view(err).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) last = std::string(text::trim(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::unexpected(last.empty() ? std::string("no output") : last);
}

bool system_voice_found() { return find_on_path(kSystemVoiceProgram).has_value(); }

// Listed even when its program is missing, with available set to false. The "basic" quality is
// what puts it behind better engines in the choice of the active one.
Engine system_voice_entry() {
  return Engine{kSystemVoiceId, "speech-dispatcher (espeak)", system_voice_found(), "basic", {},
                "The system voice. Robotic, but always there."};
}

SpeechStatus fallback_status(std::string_view reason) {
  SpeechStatus s;
  s.engines.push_back(system_voice_entry());
  if (s.engines.back().available) s.active = kSystemVoiceId;
  s.fallback_only = true;
  s.setup_hint = std::string(reason) + " " + kSetupHint;
  return s;
}

namespace {

// Asks the script for its engines, adds the system voice and picks the active engine and voice. If
// the script cannot run or answer, the status names the system voice alone and says why.
SpeechStatus compute_status() {
  if (!installed()) return fallback_status("The speech engine is not set up.");
  auto out = run_engine(EngineRun{interpreter(), {synth_script().string(), "engines"}, 20});
  if (!out) return fallback_status("The speech engine failed to start: " + out.error() + ".");
  auto parsed = json::parse(*out);
  if (!parsed) return fallback_status("The speech engine gave no answer: " + parsed.error().text() + ".");
  SpeechStatus s;
  if (const json::Value* list = parsed->find("engines"); list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      auto e = json::from_value<Engine>(item);
      if (!e) {
        // One malformed entry discards the script's whole list, leaving only the system voice.
        s.engines.clear();
        break;
      }
      s.engines.push_back(std::move(*e));
    }
  }
  s.engines.push_back(system_voice_entry());
  // Points into the vector, so it is set only after the last push_back; a later one could move the
  // elements and leave it dangling.
  const Engine* active = nullptr;
  // The first available engine above basic quality wins, in the script's order. Failing that, the
  // loop after it takes any available one, with the system voice last.
  for (const auto& e : s.engines)
    if (e.available && e.quality != "basic") {
      active = &e;
      break;
    }
  if (!active)
    for (const auto& e : s.engines)
      if (e.available) {
        active = &e;
        break;
      }
  if (!active) return s;
  s.active = active->id;
  for (const auto& v : active->voices)
    if (v.installed) {
      s.active_voice = v.id;
      break;
    }
  // With no voice installed, the first listed one is named so that the engine still has a voice to
  // ask for.
  if (!s.active_voice && !active->voices.empty()) s.active_voice = active->voices.front().id;
  if (*s.active == kSystemVoiceId) {
    s.fallback_only = true;
    s.setup_hint = kSetupHint;
  }
  return s;
}

}  // namespace

SpeechStatus status() {
  auto& cache = status_cache();
  {
    std::lock_guard lk(cache.mu);
    // Whole seconds are compared: 59,999 ms divides to 59 and is fresh, 60,000 ms to 60 and is
    // stale.
    if (cache.entry && (clock::monotonic_ms() - cache.entry->second) / 1000 <= 59) return cache.entry->first;
  }
  // Computed without the lock, because the script may take up to 20 seconds and would hold up
  // other callers. Two callers may therefore both compute; the later one to finish sets the entry.
  SpeechStatus s = compute_status();
  std::lock_guard lk(cache.mu);
  cache.entry.emplace(s, clock::monotonic_ms());
  return s;
}

void forget_status() {
  auto& cache = status_cache();
  std::lock_guard lk(cache.mu);
  cache.entry.reset();
}

Result<SpeechClip, std::string> synthesize(const SayBody& req) {
  const std::string text(text::trim(req.text));
  if (text.empty()) return std::unexpected(std::string("nothing to speak"));
  // NaN clamps to the low end.
  const float speed = req.speed >= 0.5f ? std::min(req.speed, 2.0f) : 0.5f;
  // Checked before installed, so audiocpp works without the script's interpreter.
  if (audiocpp::engine_is_audiocpp() || (req.engine && *req.engine == "audiocpp"))
    return synthesize_audiocpp(text, req, speed);
  if (installed()) return synthesize_script(text, req, speed);
  return std::unexpected(std::string("no neural voice is installed — run tools/tts/setup.sh (~90 MB, offline)"));
}

Status play(const fs::path& wav) {
  // Must come before the lock below: it takes the same mutex, which is not recursive, so calling
  // it with the lock held would deadlock.
  stop_playback();
  std::optional<std::string> player;
  for (const char* name : {"paplay", "pw-play", "aplay"})
    if ((player = find_on_path(name))) break;
  if (!player) return fail("no audio player found — paplay, pw-play or aplay is needed to play the voice");
  // The path is one argument; no shell reads it.
  launch::Command cmd(*player, {wav.string()});
  // The player neither reads this process's input nor writes into its output.
  cmd.in = cmd.out = cmd.err = launch::Stdio::Null;
  auto& slot = player_slot();
  // Held from the start of the player until it is stored, so a stop cannot slip in between and
  // miss it.
  std::lock_guard lk(slot.mu);
  auto started = launch::spawn_in_job_blocking(cmd);
  if (!started) return fail(start_failure(started.error()));
  slot.player = std::move(*started);
  return {};
}

// Kills the player's whole job and then waits for the child, so that no zombie is left. With
// nothing in the slot it does nothing.
void stop_playback() {
  auto& slot = player_slot();
  std::lock_guard lk(slot.mu);
  if (!slot.player) return;
  (void)launch::kill_tree(slot.player->job);
  (void)slot.player->child.wait();
  slot.player.reset();
}

}  // namespace rez::tts

REZ_JSON_RECORD(rez::tts::Voice);
REZ_JSON_RECORD(rez::tts::Engine);
REZ_JSON_RECORD(rez::tts::SpeechStatus);
REZ_JSON_RECORD(rez::tts::SayBody);
REZ_JSON_RECORD(rez::tts::SpeechClip);
