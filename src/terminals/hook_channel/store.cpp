#include "terminals/hook_channel/store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "files/config_path/config_path.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::hooks {

namespace fs = std::filesystem;

namespace {

void console(const std::string& line) {
  std::string l = line + "\n";
  std::fputs(l.c_str(), stderr);
  std::fflush(stderr);
}

// The configuration folder's hooks folder, moved from its earlier place
// once per process and place.
fs::path configured_dir() {
  static std::mutex m;
  static std::map<fs::path, fs::path>* seen = new std::map<fs::path, fs::path>();
  const fs::path folder = paths::rez_config_dir();
  std::lock_guard lk(m);
  if (auto it = seen->find(folder); it != seen->end()) return it->second;
  fs::path p = config::json_file_path_in("agent-hooks", folder, paths::config_home() / "rez-zevireru");
  (*seen)[folder] = p;
  return p;
}

// How a file is written whole: flushed to the disk, or, for the files every
// start writes again (the scripts, endpoint.json with this run's token),
// without the flushes a start would wait for.
enum class Flush { Yes, RebuiltEachStart };

// The folder made 0700 (a loose one of ours tightened), then the file
// written whole with the mode.
Status write_private(const fs::path& path, std::string_view bytes, unsigned mode, Flush flush = Flush::Yes) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(Error{"endpoint path has no parent"});
  if (auto ec = paths::create_private_dirs(dir))
    return std::unexpected(Error{"create " + dir.string() + ": " + ec.message()});
  ::chmod(dir.c_str(), 0700);
  if (flush == Flush::RebuiltEachStart) return paths::write_atomic_unflushed(path, bytes, mode);
  return paths::write_atomic(path, bytes, mode);
}

// ---- the token cell ------------------------------------------------------------

struct TokenCell {
  std::mutex m;
  bool set = false;
  std::string token;
};
TokenCell& token_cell() {
  static TokenCell* c = new TokenCell();
  return *c;
}

// ---- deferred saving -------------------------------------------------------------

constexpr auto kSaveGap = std::chrono::milliseconds(250);

struct Saver {
  std::mutex m;
  std::condition_variable cv;
  bool deferred = false;
  bool saving = true;
  bool dirty = false;
  bool thread_started = false;
  std::chrono::steady_clock::time_point last_write{};
  std::mutex write_m;  // one write at a time, each of the tables as they are then
};
Saver& saver() {
  static Saver* s = new Saver();
  return *s;
}

void save_loop() {
  auto& s = saver();
  std::unique_lock lk(s.m);
  for (;;) {
    s.cv.wait(lk, [&] { return s.dirty; });
    const auto due = s.last_write + kSaveGap;
    if (std::chrono::steady_clock::now() < due) {
      s.cv.wait_until(lk, due);
      continue;  // flushed meanwhile, or due now
    }
    s.dirty = false;
    s.last_write = std::chrono::steady_clock::now();
    lk.unlock();
    save_status();
    lk.lock();
  }
}

}  // namespace

fs::path hooks_dir() {
  if (auto v = env::raw("REZ_AGENT_HOOKS_DIR"); v && !text::trim(*v).empty()) return fs::path(*v);
  return configured_dir();
}

fs::path endpoint_path() { return hooks_dir() / "endpoint.json"; }
fs::path last_status_path() { return hooks_dir() / "last-status.json"; }
fs::path mjs_script_path() { return hooks_dir() / "rez-claude-hook.mjs"; }
fs::path sh_script_path() { return hooks_dir() / "rez-claude-hook.sh"; }

// ---- the saved tables --------------------------------------------------------------

void save_status() {
  auto& s = saver();
  std::lock_guard wl(s.write_m);
  const fs::path path = last_status_path();
  SavedTables t = snapshot();
  std::string text = json::write_pretty(json::to_value(t));
  text.push_back('\n');
  if (auto w = write_private(path, text, 0600); !w)
    console("[hooks] could not persist " + path.string() + ": " + w.error().message);
}

void request_save() {
  auto& s = saver();
  {
    std::unique_lock lk(s.m);
    if (!s.saving) return;
    if (s.deferred) {
      // The writer is woken once per write: while a change already waits
      // for it, it has its time to wait for and needs no wake per event.
      const bool waiting = s.dirty;
      s.dirty = true;
      if (!s.thread_started) {
        s.thread_started = true;
        runtime_threads::start_thread("hooks-save", save_loop);
      }
      if (!waiting) s.cv.notify_one();
      return;
    }
  }
  save_status();
}

void defer_saves(bool on) {
  auto& s = saver();
  std::lock_guard lk(s.m);
  s.deferred = on;
}

void set_saving(bool on) {
  auto& s = saver();
  std::lock_guard lk(s.m);
  s.saving = on;
}

void flush_saves() {
  auto& s = saver();
  {
    std::lock_guard lk(s.m);
    if (!s.dirty && !s.thread_started) return;
    s.dirty = false;
    s.last_write = std::chrono::steady_clock::now();
  }
  // A deferred write may be under way with the tables as they were: this
  // one waits for it and writes them as they are now.
  save_status();
}

void load_status() {
  auto r = jsonfile::read_regular(last_status_path(), 256u << 20, true);
  if (!r.bytes) return replace_tables({});
  auto read = read_saved_tables(*r.bytes);
  replace_tables(read ? std::move(*read) : SavedTables{});
}

// ---- the endpoint and token ----------------------------------------------------------

const json::Record<Endpoint>& Endpoint::json_record() {
  static const auto r =
      json::record<Endpoint>("Endpoint", json::field("port", &Endpoint::port), json::field("token", &Endpoint::token));
  return r;
}

std::string write_endpoint(std::uint16_t port) {
  Endpoint e{port, machine_token::random_hex(32)};
  const fs::path path = endpoint_path();
  std::string text = json::write_pretty(json::to_value(e));
  if (auto w = write_private(path, text, 0600, Flush::RebuiltEachStart); !w)
    console("[hooks] could not persist " + path.string() + ": " + w.error().message);
  auto& c = token_cell();
  std::lock_guard lk(c.m);
  if (!c.set) {
    c.set = true;
    c.token = e.token;
  }
  return e.token;
}

std::optional<std::string> read_endpoint_token(const fs::path& path) {
  auto r = jsonfile::read_regular(path, 64u << 10, true);
  if (!r.bytes) return std::nullopt;
  auto e = json::read<Endpoint>(*r.bytes);
  if (!e) return std::nullopt;
  return e->token;
}

bool check_token(std::string_view presented) {
  auto& c = token_cell();
  std::string token;
  {
    std::lock_guard lk(c.m);
    if (!c.set) {
      c.set = true;
      c.token = read_endpoint_token(endpoint_path()).value_or("");
    }
    token = c.token;
  }
  if (token.empty()) return false;
  return machine_token::equal_constant_time(presented, token);
}

// ---- the scripts ---------------------------------------------------------------------

Status write_scripts() {
  if (auto w = write_private(mjs_script_path(), mjs_script_text(), 0644, Flush::RebuiltEachStart); !w) return w;
  return write_private(sh_script_path(), sh_script_text(), 0755, Flush::RebuiltEachStart);
}

void install_scripts(std::uint16_t port) {
  if (auto w = write_scripts(); !w) console("[hooks] script: " + w.error().message);
  write_endpoint(port);
}

void start(std::uint16_t port) {
  load_status();
  install_scripts(port);
  defer_saves(true);
}

void stop() { flush_saves(); }

}  // namespace rez::hooks

REZ_JSON_RECORD(rez::hooks::Endpoint);
