/*
 * Reports which optional integrations are usable and runs their install scripts in the background,
 * one at a time. start_setup checks the target, starts the script and hands it to a thread, where
 * run_setup turns the output into the current step and ends through finish_setup. Callers follow
 * it with setup_progress, which integration_report also includes. g_progress carries that state
 * between the threads and is touched only under g_mu; its running flag keeps a second set-up out,
 * and wait_setup_idle waits for it to clear.
 */
#include "automations/admin/admin.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "automations/n8n/connect.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::admin {

namespace {

// Before the first set-up both flags are false. During one only running is true, and afterwards
// only finished. error is filled only after a failure, and the last result stays until the next
// set-up starts.
struct Progress {
  std::string target;
  bool running = false;
  std::string step;
  std::optional<std::string> error;
  bool finished = false;
};
std::mutex g_mu;
std::condition_variable g_idle;
Progress g_progress;

// fix and runnable are left out of the object when empty, not written as null. A runnable value
// must be a target that start_setup accepts, so steps the user has to do by hand carry only a fix.
json::Value entry(std::string id, std::string name, std::string purpose, std::string health, std::string detail,
                  std::optional<std::string> fix, std::optional<std::string> runnable) {
  json::Object e{{"id", std::move(id)},         {"name", std::move(name)},     {"purpose", std::move(purpose)},
                 {"health", std::move(health)}, {"required", false},           {"detail", std::move(detail)}};
  if (fix) e.push_back("fix", std::move(*fix));
  if (runnable) e.push_back("runnable", std::move(*runnable));
  return json::Value(std::move(e));
}

// Blank lines are skipped so that the last meaningful line stays visible.
void set_step(const std::string& line) {
  const std::string t(text::trim(line));
  if (t.empty()) return;
  std::lock_guard lk(g_mu);
  g_progress.step = t;
}

// Reads the set-up's merged output line by line into the step, for at most
// 30 minutes, then records how it ended.
void run_setup(launch::Spawned spawned) {
  const int fd = spawned.child.take_stdout();
  // A steady clock, so changes to the system time neither shorten nor extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  std::string pending;
  char buf[8192];
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits for the time left but at most one second: with 250 ms left it waits 250. A timeout or
    // an interrupted call returns to the top, where the deadline is checked again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that every process holding the write end has closed it; an error ends the reading
    // as well.
    if (n <= 0) break;
    // A read can stop in the middle of a line. After "Down" and then "loading\nUnp" the step
    // becomes "Downloading" and "Unp" waits for more.
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      set_step(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // Shows a last line that ended without a newline.
  set_step(pending);
  if (fd >= 0) ::close(fd);
  // The tree is killed before the wait; the other way round, wait would block on a script that is
  // still running.
  if (timed_out) {
    (void)launch::kill_tree(spawned.job);
    (void)spawned.child.wait();
    finish_setup(std::string("setup exceeded 30 minutes"));
    return;
  }
  // The script's own status is collected first, and then whatever it left running is killed.
  // Killing first could turn a normal exit into a signal.
  auto status = spawned.child.wait();
  (void)launch::kill_tree(spawned.job);
  // A wait that failed reports its own error. A script ended by a signal is reported the shell's
  // way, as 128 plus the number: signal 9 gives 137.
  if (!status)
    finish_setup(status.error());
  else if (!status->success())
    finish_setup("setup exited with status " + std::to_string(status->exited ? status->code : 128 + status->signal));
  else
    finish_setup(std::nullopt);
}

}  // namespace

// Any error while looking counts as absent and nothing is thrown. The argument must not start with
// a slash, or it would replace the home directory instead of extending it.
bool home_file_exists(std::string_view relative) {
  std::error_code ec;
  return std::filesystem::exists(paths::home_dir() / relative, ec);
}

json::Value setup_progress() {
  std::lock_guard lk(g_mu);
  return json::Value(json::Object{{"target", g_progress.target},
                                  {"running", g_progress.running},
                                  {"step", g_progress.step},
                                  {"error", g_progress.error ? json::Value(*g_progress.error) : json::Value()},
                                  {"finished", g_progress.finished}});
}

// Passing no error means success. The fields change under one lock, so a reader never sees a
// stopped set-up with its old step, and waiters are woken after the lock is released so they can
// take it at once.
void finish_setup(const std::optional<std::string>& error) {
  {
    std::lock_guard lk(g_mu);
    g_progress.running = false;
    g_progress.finished = true;
    g_progress.step = error ? "fail" : "done";
    g_progress.error = error;
  }
  g_idle.notify_all();
}

// Returns true at once when nothing is running, and false if the limit passes while a set-up still
// is.
bool wait_setup_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(g_mu);
  return g_idle.wait_for(lk, limit, [] { return !g_progress.running; });
}

// missing means not installed or no key, attention means present but incomplete, and ready means
// the pieces were found, not that they were tried.
json::Value integration_report(const std::optional<std::filesystem::path>& folder, bool gemini_script_present) {
  json::Array list;
  // Offline voice: Piper in its own environment, with its voice models.
  {
    std::vector<std::string> voices;
    // With an error code, a voices folder that does not exist simply gives no entries; without it
    // the iterator would throw.
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(paths::home_dir() / ".local/share/rez-tts/voices", ec))
      if (f.path().extension() == ".onnx") voices.push_back(f.path().stem().string());
    const std::string name = "Offline voice", purpose = "The audio guide, and podcasts made on this machine.";
    if (!home_file_exists(".local/share/rez-tts/bin/python")) {
      list.push_back(entry("voice", name, purpose, "missing", "Not installed — the guide falls back to espeak.",
                           "tools/tts/setup.sh", "voice"));
    } else if (voices.empty()) {
      list.push_back(entry("voice", name, purpose, "attention", "Installed, but no voice model was downloaded.",
                           "tools/tts/setup.sh", "voice"));
    } else {
      std::string names;
      for (const auto& v : voices) names += (names.empty() ? "" : ", ") + v;
      list.push_back(entry("voice", name, purpose, "ready",
                           "Piper, " + std::to_string(voices.size()) + " voice(s): " + names, std::nullopt, std::nullopt));
    }
  }
  {
    const std::string name = "Dictation", purpose = "Talking to your assistant with your hands full. Ctrl+M.";
    if (home_file_exists(".local/share/rez-stt/bin/python"))
      list.push_back(entry("stt", name, purpose, "ready", "faster-whisper, offline.", std::nullopt, std::nullopt));
    else
      list.push_back(entry("stt", name, purpose, "missing", "Not installed — the microphone button will not work.",
                           "see tools/stt/README.md", std::nullopt));
  }
  {
    const std::string name = "Gemini", purpose = "Podcasts that are a real conversation rather than a reading.";
    if (!secrets_json::is_set("GEMINI_API_KEY")) {
      list.push_back(entry("gemini", name, purpose, "missing",
                           "No API key yet — one is free from Google AI Studio (aistudio.google.com/apikey).",
                           "paste a key below — nothing else to install", std::nullopt));
    } else if (!gemini_script_present) {
      list.push_back(entry("gemini", name, purpose, "attention", "Key is set, but gemini_podcast.py is missing.",
                           std::nullopt, std::nullopt));
    } else {
      // The detail shows a fingerprint in place of the key, or a plain sentence if there is none.
      auto fp = secrets_json::fingerprint("GEMINI_API_KEY");
      list.push_back(entry("gemini", name, purpose, "ready", fp ? "Key " + *fp + " in use." : "Key present.",
                           std::nullopt, std::nullopt));
    }
  }
  {
    const std::string name = "NotebookLM",
                      purpose = "The best podcast quality. Needs a Google account you can afford to lose.";
    // The order matters: a saved master token is looked at only once the program and the stored
    // sign-in have been found.
    if (!home_file_exists(".local/share/rez-podcast/bin/notebooklm"))
      list.push_back(entry("notebooklm", name, purpose, "missing", "Not installed.", "tools/podcast/setup.sh", "notebooklm"));
    else if (!home_file_exists(".notebooklm/profiles/default/storage_state.json"))
      list.push_back(entry("notebooklm", name, purpose, "attention", "Installed, but never signed in.",
                           "notebooklm login --browser-cookies chrome --account YOUR@BURNER", std::nullopt));
    else if (home_file_exists(".notebooklm/profiles/default/master_token.json"))
      list.push_back(entry("notebooklm", name, purpose, "ready",
                           "Signed in, with a durable master token — re-mints itself without a browser. Verify with "
                           "`notebooklm auth check --test`.",
                           std::nullopt, std::nullopt));
    else
      list.push_back(entry("notebooklm", name, purpose, "ready",
                           "Signed in with browser cookies, which expire on Google's schedule. `notebooklm login "
                           "--master-token` survives that. Verify with `notebooklm auth check --test`.",
                           std::nullopt, std::nullopt));
  }
  {
    const std::string name = "Automations engine (n8n)",
                      purpose = "The Automations section: workflows, scheduled runs, and REZ tools as triggers or actions.";
    // An engine that is not managed here counts as ready without looking for the command.
    if (!n8n::managed() || n8n::cli_present())
      list.push_back(entry("automation", name, purpose, "ready",
                           "n8n found — started on demand, not running yet unless something has used it.", std::nullopt,
                           std::nullopt));
    else
      list.push_back(entry("automation", name, purpose, "missing",
                           "Not installed — the Automations section (planned) has nothing to run.",
                           "tools/automation/setup.sh", "automation"));
  }
  json::Array secrets;
  // Lists each known name with whether it is set; the value itself is not included.
  for (const auto& c : secrets_json::catalogue())
    secrets.emplace_back(json::Object{{"name", std::string(c.name)}, {"help", std::string(c.help)},
                                      {"set", secrets_json::is_set(c.name)}});
  const auto tools = paths::tools_dir(folder);
  return json::Value(json::Object{{"integrations", std::move(list)},
                                  {"setup", setup_progress()},
                                  {"toolsDir", tools ? json::Value(tools->string()) : json::Value()},
                                  {"secrets", std::move(secrets)}});
}

// Success means only that the script was started; how it ended is learned from setup_progress.
Status start_setup(std::string_view target, const std::optional<std::filesystem::path>& folder) {
  // The target has to match exactly and only selects a fixed path; its text never becomes part of
  // one.
  const char* script = target == "voice"        ? "tts/setup.sh"
                       : target == "notebooklm" ? "podcast/setup.sh"
                       : target == "automation" ? "automation/setup.sh"
                                                : nullptr;
  if (!script)
    return fail("'" + std::string(target) + "' is not something this app can set up. Known: voice, notebooklm, automation");
  // Held from the running check until the new progress is stored, so two callers cannot both start
  // a script.
  std::unique_lock lk(g_mu);
  if (g_progress.running) return fail("a setup is already running");
  const auto tools = paths::tools_dir(folder);
  if (!tools) return fail("cannot find the tools directory — run ./install.sh, or start from a checkout");
  const auto path = *tools / script;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail(path.string() + " is missing");
  launch::Command c("bash", {path.string()});
  c.cwd = paths::home_dir();
  // A script that asks a question reads end of input instead of waiting for an answer.
  c.in = launch::Stdio::Null;
  c.out = launch::Stdio::Pipe;
  // Holds only until the shell's exec 2>&1 takes effect. The script path arrives there as $0, so
  // spaces in it do no harm.
  c.err = launch::Stdio::Null;
  // The installer's errors go where its output goes.
  c.args = {"-c", "exec 2>&1; exec bash \"$0\"", path.string()};
  auto spawned = launch::spawn_in_job_blocking(c);
  if (!spawned) return fail("start " + std::string(target) + ": " + spawned.error());
  // Stored after the spawn, so a failed start keeps the previous result, and before the thread,
  // which could otherwise finish first and have its result overwritten.
  g_progress = Progress{std::string(target), true, "starting", std::nullopt, false};
  lk.unlock();
  // The shared pointer keeps the lambda copyable even though the spawned process is moved into it.
  runtime_threads::start_thread("admin-setup", [s = std::make_shared<launch::Spawned>(std::move(*spawned))]() mutable {
    run_setup(std::move(*s));
  });
  return {};
}

}  // namespace rez::admin
