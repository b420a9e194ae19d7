// The generation of one episode: the engine its record names turns the
// project into audio and the outcome is written into the record. Children
// get the service's environment without the machine token; the Gemini key
// goes to the Gemini renderer alone and never into a record, log or error.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "artifacts/audiocpp/audiocpp.hpp"
#include "artifacts/narration/narration.hpp"
#include "artifacts/podcasts/claims.hpp"
#include "artifacts/podcasts/podcasts.hpp"
#include "artifacts/tts/tts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/known_values/known_values.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::podcasts {

namespace {

// This one name serves three uses: stripping the variable from a child's environment, looking the
// key up in the stored secrets, and setting it again for the Gemini renderer. Changing it changes
// all of them together.
constexpr const char* kGeminiKey = "GEMINI_API_KEY";
// Bounds the standard error text kept from a child, not the standard output, which is handed on
// line by line.
constexpr std::size_t kCollectLimit = 8192;

using Outcome = Result<void, std::string>;

Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

// Masks the given key first, if there is one, then whatever values known_values has been told
// about. The empty check matters because an empty key is no text to search for.
std::string hide(std::string text, const std::optional<std::string>& key) {
  if (key && !key->empty()) text = text::replace_all(text, *key, "[vault:redacted]");
  return known_values::redact_known_values(text);
}

// Truncates and rewrites the file. Callers that can go on without the file ignore the result;
// those that feed it to a child pass why and stop on false.
bool write_text(const fs::path& p, std::string_view bytes, std::string* why = nullptr) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show up only here. Without the explicit close
  // the destructor would swallow that error and the function would report success.
  if (f) f.close();
  if (!f && why) *why = std::strerror(errno);
  return static_cast<bool>(f);
}

// Gives none instead of throwing when the file can't be measured, so the record then simply
// carries no byte count.
std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// An existing folder is no error, so every render can call this without checking first.
Outcome make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure("create podcast directory: " + ec.message());
  return {};
}

// A child whose standard output is read line by line until it closes or the
// deadline passes, while its standard error is collected (at most about
// 8 KiB) in the same loop, so it never waits on a full pipe.
struct LineRun {
  // Holds whole lines, each ended with "\n" and stripped of a trailing "\r".
  std::string err;
  bool timed_out = false;
  // Set when poll or read fails or a line is not valid UTF-8; callers test it before they look at
  // any result the child reported.
  std::optional<std::string> read_error;
};

// Returns an error only when the child can't be started. A timeout or a read failure comes back
// inside LineRun, so the caller can word its own message. The callback runs on the calling thread,
// between polls, so a slow callback delays both reading and the deadline check.
Result<LineRun, std::string> run_lines(const launch::Command& cmd, std::chrono::seconds limit,
                                       const std::function<void(std::string_view)>& on_line) {
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  LineRun run;
  const int out = spawned->child.stdout_fd();
  const int err = spawned->child.stderr_fd();
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out_buf, err_buf;
  bool out_open = out >= 0, err_open = err >= 0;
  auto take_err_lines = [&](bool all) {
    std::size_t nl;
    // With all false only complete lines are taken, and a partial one stays in the buffer for the
    // next read. With all true the unfinished rest counts as a last line too.
    while ((nl = err_buf.find('\n')) != std::string::npos || (all && !err_buf.empty())) {
      std::string line = nl == std::string::npos ? err_buf : err_buf.substr(0, nl);
      err_buf.erase(0, nl == std::string::npos ? err_buf.size() : nl + 1);
      if (line.ends_with('\r')) line.pop_back();
      // The limit is tested before appending and a line is added whole, so the text can pass 8192
      // by the length of one line. Later lines are still taken out of the buffer but dropped.
      if (run.err.size() < kCollectLimit) run.err += line + "\n";
    }
  };
  while (out_open) {
    // The cast rounds towards zero, so a remainder below one millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      (void)launch::kill_tree(spawned->job);
      break;
    }
    // poll ignores a negative descriptor, which is how a closed standard error drops out without
    // changing the indexes. The array is rebuilt each round, so after an interrupted poll revents
    // is still zero and nothing is read.
    pollfd fds[2] = {{out, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    // Waits at most one second per round. With 90,000 ms left the wait is 1000 ms, with 300 ms
    // left it is 300 ms; the cap also keeps the value within int.
    const int r = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) {
      run.read_error = std::strerror(errno);
      break;
    }
    char buf[8192];
    // POLLHUP is tested as well because a closed pipe may report it without POLLIN; the read then
    // returns 0 and ends this stream.
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(err, buf, sizeof buf);
      // End of stream and read errors alike just stop the collecting; standard output decides how
      // long the loop runs.
      if (n <= 0) err_open = false;
      else err_buf.append(buf, static_cast<std::size_t>(n));
      take_err_lines(false);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      // An interrupted read has consumed nothing, so the loop polls again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        run.read_error = std::strerror(errno);
        break;
      }
      if (n == 0) {
        out_open = false;
      } else {
        out_buf.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t nl;
      // After the stream closes, leftover text without a newline is still delivered. If the child
      // writes "a\nb" and exits, "a" goes out at the newline and "b" once the read returns 0.
      while ((nl = out_buf.find('\n')) != std::string::npos || (!out_open && !out_buf.empty())) {
        std::string line = nl == std::string::npos ? out_buf : out_buf.substr(0, nl);
        out_buf.erase(0, nl == std::string::npos ? out_buf.size() : nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        // The check is made on whole lines, not on read chunks, since a chunk may end in the
        // middle of a multi-byte character.
        if (!text::valid_utf8(line)) {
          run.read_error = "stream did not contain valid UTF-8";
          break;
        }
        on_line(line);
      }
      // The break above leaves only the line loop; this one leaves the read loop.
      if (run.read_error) break;
    }
  }
  // The tree must be killed before the wait below, or a child that is still working would hold
  // this thread.
  if (run.timed_out || run.read_error) {
    (void)launch::kill_tree(spawned->job);
  }
  (void)spawned->child.wait();
  // What standard error still holds once the child has ended.
  while (err_open) {
    pollfd p{err, POLLIN, 0};
    // A pause of 200 ms ends the drain. A process started by the child may have inherited the pipe
    // and keep it open, so waiting for end of stream could last as long as that process.
    if (::poll(&p, 1, 200) <= 0) break;
    char buf[8192];
    const ssize_t n = ::read(err, buf, sizeof buf);
    if (n <= 0) break;
    err_buf.append(buf, static_cast<std::size_t>(n));
  }
  // Comes after the drain, when no more text can complete a partial line.
  take_err_lines(true);
  return run;
}

// Standard input is the null device, so a child that tries to read gets end of file at once. The
// Gemini key is removed unless the caller asks to keep it; only the Gemini render does.
launch::Command engine_command(std::string program, std::vector<std::string> args, bool keep_key = false) {
  launch::Command cmd(std::move(program), std::move(args));
  cmd.in = launch::Stdio::Null;
  if (!keep_key) cmd.remove_env(kGeminiKey);
  return cmd;
}

// The episode's length decides the depth of the guide. The error is reduced to its message, the
// form the renders use for failures.
Result<narration::Guide, std::string> walkthrough(const Job& job, const Podcast& p) {
  auto g = load_project_and_state(job.root, job.project, narration::is_deep_detail(p.length));
  if (!g) return std::unexpected(g.error().message);
  return std::move(*g);
}

void console(const char* what, std::size_t lines, double seconds) {
  std::fprintf(stderr, "[podcast] %s render: %zu lines, %.0fs\n", what, lines, seconds);
}

// ------------------------------------------------------------ on this machine

Outcome render_local(const Job& job, const Podcast& p) {
  // Checked before the guide is loaded or a file is written, so a missing voice leaves nothing
  // behind in the folder.
  if (!tts::installed()) return failure("no voice is installed \u2014 run tools/tts/setup.sh (~90 MB, offline, no account)");
  auto g = walkthrough(job, p);
  if (!g) return failure(g.error());
  // A guide of one segment is refused like an empty one.
  if (g->segments.size() < 2) return failure("there is nothing to read \u2014 this project has no steps");
  const auto lines = speaker_segments(*g, "en_US-lessac-medium", "en_US-ryan-medium");
  const fs::path dir = folder(job.root, job.project);
  if (auto ok = make_folder(dir); !ok) return ok;
  // The transcript and the prompt are not inputs of this engine, so a failed write of either
  // doesn't stop the render. The line script further down is an input, and its failure does.
  write_text(dir / (p.id + ".transcript.md"), dialogue_transcript(lines));
  write_text(dir / (p.id + ".prompt.txt"), p.prompt);
  json::Array arr;
  for (const auto& l : lines) arr.push_back(json::Object{{"voice", l.voice}, {"text", l.text}});
  const fs::path lines_file = dir / (p.id + ".lines.json");
  std::string why;
  if (!write_text(lines_file, json::write(json::Value(std::move(arr))), &why)) return failure("write the line script: " + why);
  (void)mark_rendering(job.root, job.project, p.id, lines.size(), false);

  const fs::path wav = dir / (p.id + ".wav");
  std::error_code ec;
  // The voice is looked for again right before the run, as the files could have gone since the
  // first check.
  if (!tts::installed()) {
    fs::remove(wav, ec);
    return failure("no voice is installed \u2014 run tools/tts/setup.sh");
  }
  const double speed = std::clamp(1.0, 0.5, 2.0);
  char sp[16];
  // With speed 1.0 inside the range 0.5 to 2.0 the argument reads "1.00".
  std::snprintf(sp, sizeof sp, "%.2f", speed);
  tts::EngineRun run{tts::interpreter(),
                     {tts::synth_script().string(), "dialogue", "--script", lines_file.string(), "--out", wav.string(),
                      "--speed", sp},
                     1800,
                     {kGeminiKey}};
  auto out = tts::run_engine(run);
  // Used only for the console line; if the answer holds no usable "seconds" it stays 0 and the
  // episode is still marked ready.
  double seconds = 0;
  if (out) {
    auto answer = json::parse(*out);
    if (!answer) {
      // Whatever the engine wrote is dropped with the failure, so a failed episode keeps no
      // partial audio.
      fs::remove(wav, ec);
      return failure("the renderer returned something unreadable: " + answer.error().text());
    }
    if (const json::Value* s = answer->find("seconds")) (void)s->get_f64(seconds);
  } else {
    fs::remove(wav, ec);
    return failure(out.error());
  }
  // The line script is only the engine's input and has no use once the audio exists.
  fs::remove(lines_file, ec);
  // The size is measured on disk here, not taken from the engine's answer.
  auto ready = mark_ready(job.root, job.project, p.id, p.id + ".wav", size_of(wav));
  if (!ready) return failure(ready.error().message);
  console("local", lines.size(), seconds);
  return {};
}

// Differs from render_local in that it speaks line by line through the audiocpp server calls and
// joins the clips itself, so no line script is written. The server has to be up before the voices
// are asked for.
Outcome render_audiocpp(const Job& job, const Podcast& p) {
  if (auto up = audiocpp::ensure_running(); !up) return failure(up.error());
  auto g = walkthrough(job, p);
  if (!g) return failure(g.error());
  if (g->segments.size() < 2) return failure("there is nothing to read \u2014 this project has no steps");
  const auto [first, second] = audiocpp::podcast_voices();
  const auto lines = speaker_segments(*g, first, second);
  const fs::path dir = folder(job.root, job.project);
  if (auto ok = make_folder(dir); !ok) return ok;
  write_text(dir / (p.id + ".transcript.md"), dialogue_transcript(lines));
  write_text(dir / (p.id + ".prompt.txt"), p.prompt);
  (void)mark_rendering(job.root, job.project, p.id, lines.size(), true);
  const fs::path wav = dir / (p.id + ".wav");
  std::error_code ec;
  // Gathers the steps that can fail in one closure, so a single place below removes the audio file
  // for all of them.
  auto render = [&]() -> Result<float, std::string> {
    std::vector<std::string> clips;
    for (const auto& l : lines) {
      // Blank lines give no clip; if every line is blank the render fails before the join.
      if (text::trim(l.text).empty()) continue;
      auto clip = audiocpp::speak(l.text, l.voice, 1.0f);
      if (!clip) return std::unexpected(clip.error());
      clips.push_back(std::move(*clip));
    }
    if (clips.empty()) return std::unexpected(std::string("there is nothing to read"));
    auto joined = audiocpp::join_wavs(clips);
    if (!joined) return std::unexpected(joined.error());
    std::string why;
    if (!write_text(wav, joined->wav, &why)) return std::unexpected("write podcast wav: " + why);
    return joined->seconds;
  };
  auto secs = render();
  if (!secs) {
    fs::remove(wav, ec);
    return failure(secs.error());
  }
  auto ready = mark_ready(job.root, job.project, p.id, p.id + ".wav", size_of(wav));
  if (!ready) return failure(ready.error().message);
  console("audiocpp", lines.size(), *secs);
  return {};
}

// ------------------------------------------------------------ Gemini

Outcome render_gemini(const Job& job, const Podcast& p, std::optional<std::string>& key) {
  key = secrets_json::lookup(kGeminiKey);
  if (!key)
    return failure("no Gemini API key. Get a free one at https://aistudio.google.com/apikey and paste it into "
                   "Settings \u2014 or use the offline engine, which needs nothing.");
  // Registered before the first step that could log or fail with the key in its text.
  known_values::note_known_value(*key);
  auto g = walkthrough(job, p);
  if (!g) return failure(g.error());
  if (g->segments.size() < 2) return failure("there is nothing to talk through \u2014 this project has no steps");
  const fs::path dir = folder(job.root, job.project);
  if (auto ok = make_folder(dir); !ok) return ok;
  json::Array arr;
  // Only the text is passed on, without voices, unlike the line script of the local engine.
  for (const auto& s : g->segments) arr.push_back(json::Object{{"text", s.text}});
  const fs::path lines_file = dir / (p.id + ".lines.json");
  std::string why;
  if (!write_text(lines_file, json::write(json::Value(std::move(arr))), &why)) return failure("write the line script: " + why);
  const fs::path prompt_file = dir / (p.id + ".prompt.txt");
  // The renderer reads the prompt from this file, so here a failed write ends the render.
  if (!write_text(prompt_file, p.prompt, &why)) return failure("write prompt: " + why);
  auto script = gemini_script();
  if (!script) return failure("cannot find tools/podcast/gemini_podcast.py \u2014 run ./install.sh, or set REZ_GEMINI_SCRIPT");
  (void)mark_asking_gemini(job.root, job.project, p.id);
  const fs::path wav = dir / (p.id + ".wav");
  auto cmd = engine_command("python3",
                            {script->string(), "--script", lines_file.string(), "--prompt-file", prompt_file.string(),
                             "--transcript", (dir / (p.id + ".transcript.md")).string(), "--out", wav.string()},
                            true);
  // The key travels in the environment, not among the arguments, which process listings show.
  cmd.set_env(kGeminiKey, *key);
  std::optional<json::Value> result;
  // Each output line is expected to be one JSON object; other lines are skipped. A "detail" text
  // becomes the stage shown in the record, and an object with "ok" is kept as the outcome, the
  // last one winning.
  auto ran = run_lines(cmd, std::chrono::seconds(1200), [&](std::string_view line) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) return;
    if (const json::Value* d = v->find("detail"); d && d->is_string())
      (void)set_stage(job.root, job.project, p.id, d->as_string());
    // Must stay the last use of v, as the move takes its content and d points into it.
    if (v->find("ok")) result = std::move(*v);
  });
  if (!ran) return failure("start the Gemini renderer: " + ran.error());
  // Read errors and timeouts are reported even if an "ok" line had already arrived, as the run did
  // not end normally.
  if (ran->read_error) return failure("reading renderer output: " + *ran->read_error);
  if (ran->timed_out) return failure("the Gemini renderer exceeded 20 minutes");
  std::error_code ec;
  fs::remove(lines_file, ec);
  const std::string err(text::trim(ran->err));
  if (result) {
    const json::Value* ok = result->find("ok");
    // result is stored only when "ok" was found, so the pointer is set. Just the boolean true
    // counts as success; "ok": 1 goes down the failure path.
    if (ok->is_bool() && ok->as_bool()) {
      auto ready = mark_ready(job.root, job.project, p.id, p.id + ".wav", size_of(wav));
      if (!ready) return failure(ready.error().message);
      return {};
    }
    const json::Value* e = result->find("error");
    return failure(failure_with_output_tail(e && e->is_string() ? e->as_string() : "the Gemini renderer failed", err));
  }
  return failure(failure_with_output_tail("the Gemini renderer produced no result", err));
}

// ------------------------------------------------------------ NotebookLM

Outcome render_notebooklm(const Job& job, const Podcast& p) {
  auto cli = notebooklm_cli();
  // The Python lookup is skipped when the command line is missing, since the engine needs both.
  auto python = cli ? podcast_python() : std::nullopt;
  if (!cli || !python)
    return failure("the NotebookLM engine is not installed \u2014 run tools/podcast/setup.sh, then sign in. The offline "
                   "engine needs none of that: pick \"On this machine\" instead.");
  const fs::path dir = folder(job.root, job.project);
  if (auto ok = make_folder(dir); !ok) return ok;
  auto brief = podcast_brief(job.root, job.project, p.kind, p.length);
  if (!brief) return failure("assemble the brief: " + brief.error().message);
  std::string why;
  const fs::path brief_file = dir / (p.id + ".brief.md");
  if (!write_text(brief_file, *brief, &why)) return failure("write brief: " + why);
  const fs::path prompt_file = dir / (p.id + ".prompt.txt");
  if (!write_text(prompt_file, p.prompt, &why)) return failure("write prompt: " + why);
  auto script = podcast_script(job.root);
  if (!script)
    return failure("cannot find tools/podcast/notebooklm_podcast.py \u2014 run ./install.sh, or set REZ_PODCAST_SCRIPT");
  // The path ending in .mp3 is what the tool is asked for; the name finally recorded is taken from
  // its answer.
  std::vector<std::string> args{script->string(), "--brief", brief_file.string(), "--prompt-file",
                                prompt_file.string(), "--out", (dir / (p.id + ".mp3")).string(),
                                "--format", p.format, "--length", p.length, "--title",
                                p.title + " \u2014 " + p.id};
  // Note files are numbered from 1, so the first note of pod-1 becomes pod-1.note1.md. A note that
  // can't be written is left out and the episode goes on without it.
  for (std::size_t i = 0; i < job.notes.size(); ++i) {
    const fs::path note = dir / (p.id + ".note" + std::to_string(i + 1) + ".md");
    if (write_text(note, job.notes[i])) {
      args.push_back("--source-file");
      args.push_back(note.string());
    }
  }
  for (const auto& asset : job.asset_ids) {
    // Keeps the joined path a direct entry of the assets folder. "../x" is skipped for its slash,
    // and so is "/x", which as an absolute path would replace the whole left side of the join.
    if (asset.empty() || asset == "." || asset == ".." || asset.find('/') != std::string::npos ||
        asset.find('\\') != std::string::npos)
      continue;
    const fs::path path = job.root / job.project / "assets" / asset;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      args.push_back("--source-file");
      args.push_back(path.string());
    }
  }
  // Only URL sources are taken from the record; notes and assets come with the job.
  for (const auto& s : p.sources)
    if (s.kind == "url" && s.reference) {
      args.push_back("--source-url");
      args.push_back(*s.reference);
    }
  (void)mark_starting(job.root, job.project, p.id);
  auto cmd = engine_command(python->string(), std::move(args));
  cmd.set_env("NOTEBOOKLM_CLI", cli->string());
  std::optional<json::Value> result;
  auto ran = run_lines(cmd, std::chrono::seconds(2400), [&](std::string_view line) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) return;
    // "detail" is preferred as the stage text, with "stage" as the fallback. The whole object goes
    // along for the update to draw on.
    if (const json::Value* st = v->find("stage"); st && st->is_string()) {
      const json::Value* d = v->find("detail");
      (void)set_stage_from_progress(job.root, job.project, p.id, d && d->is_string() ? d->as_string() : st->as_string(),
                                    *v);
    }
    if (v->find("ok")) result = std::move(*v);
  });
  if (!ran) return failure("start the podcast tool: " + ran.error());
  if (ran->read_error) return failure("reading tool output: " + *ran->read_error);
  if (ran->timed_out) return failure("the podcast tool exceeded 40 minutes");
  if (result) {
    const json::Value* ok = result->find("ok");
    if (ok->is_bool() && ok->as_bool()) {
      std::string audio = p.id + ".m4a";
      if (const json::Value* a = result->find("audio"); a && a->is_string()) {
        // Only the last path component is kept: "/tmp/a/pod-1.mp3" gives "pod-1.mp3". A path
        // ending in a slash gives an empty name, and the .m4a default stays.
        const std::string name = fs::path(a->as_string()).filename().string();
        if (!name.empty()) audio = name;
      }
      std::optional<std::uint64_t> bytes;
      if (const json::Value* b = result->find("bytes"); b && b->is_integer()) {
        std::uint64_t n = 0;
        // A number that doesn't fit an unsigned 64-bit value leaves the size unset.
        if (b->get_u64(n)) bytes = n;
      }
      std::vector<std::string> failed;
      if (const json::Value* f = result->find("sourcesFailed"); f && f->is_array())
        for (const auto& item : f->as_array())
          if (item.is_string()) failed.push_back(item.as_string());
      (void)mark_ready_with_sources(job.root, job.project, p.id, audio, bytes, failed);
      return {};
    }
    // The tool's own error text goes through explain_notebook_auth, which puts the sign-in advice
    // in front when the text speaks of an expired sign-in.
    const json::Value* e = result->find("error");
    return failure(explain_notebook_auth(e && e->is_string() ? e->as_string() : "the podcast tool failed"));
  }
  const std::string_view err = ran->err;
  if (text::trim(err).empty()) return failure(explain_notebook_auth("the podcast tool produced no result"));
  const auto lines = lines_of(err);
  // Only the last line is reported, as a Python traceback ends with the exception itself.
  return failure(explain_notebook_auth(lines.empty() ? std::string("failed") : std::string(lines.back())));
}

}  // namespace

// The outcome goes into the record, not to the caller. If the record can't be loaded there is
// nowhere to write it, so the message goes to standard error.
void run_generation(const Job& job) {
  auto p = load(job.root, job.project, job.id);
  if (!p) {
    std::fprintf(stderr, "[podcast] %s\n", p.error().message.c_str());
    return;
  }
  // Stays empty unless the Gemini render looks the key up.
  std::optional<std::string> key;
  // Engine names other than the three listed here fall through to NotebookLM.
  Outcome done = p->engine == "local"      ? render_local(job, *p)
                 : p->engine == "gemini"   ? render_gemini(job, *p, key)
                 : p->engine == "audiocpp" ? render_audiocpp(job, *p)
                                           : render_notebooklm(job, *p);
  if (!done) (void)mark_failed(job.root, job.project, job.id, hide(done.error(), key));
  // A record deleted while the engine ran leaves no audio behind.
  auto lock = episode_lock(episode_key(job.root, job.project, job.id));
  // Taken only after mark_failed, whose record change holds this same lock. Held during the check
  // and removal, it keeps other changes of the episode out meanwhile.
  std::lock_guard one(*lock);
  std::error_code ec;
  if (auto path = file_path(job.root, job.project, job.id); path && !fs::exists(*path, ec)) {
    const fs::path dir = folder(job.root, job.project);
    // Every possible file is tried, whichever engine ran; removing one that doesn't exist is not
    // an error.
    for (const char* suffix : {".wav", ".mp3", ".m4a", ".lines.json", ".prompt.txt", ".transcript.md", ".brief.md"})
      fs::remove(dir / (job.id + suffix), ec);
  }
}

// Expects the episode to be claimed already, because the task releases that claim when it ends.
// The job is moved into the closure, which outlives this call.
void spawn_claimed(Job job) {
  runtime::spawn_blocking([job = std::move(job)] {
    const std::string key = episode_key(job.root, job.project, job.id);
    // Releasing in a destructor also covers an exception from run_generation; a claim left behind
    // would block later generations of this episode.
    struct Release {
      std::string key;
      ~Release() { release(key); }
    } release_at_end{key};
    run_generation(job);
  });
}

bool start_generation(Job job) {
  // The claim comes before the hand-over, so of two simultaneous calls for one episode only one
  // starts a task.
  if (!claim(episode_key(job.root, job.project, job.id))) return false;
  spawn_claimed(std::move(job));
  return true;
}

}  // namespace rez::podcasts
