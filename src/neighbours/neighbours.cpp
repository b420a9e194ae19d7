/*
 * Answers on/off questions from environment variables, picks the sessions folder, and keeps two
 * registered threads idle until the service stops. The journal and restore switches share one
 * parser. Start and stop of the sync threads meet only in one shared event, which the threads wait
 * on. Restoring and the final write return reports of zeros.
 */
#include "neighbours/neighbours.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/loops/registry.hpp"
#include "service/runtime/runtime.hpp"

namespace rez {

namespace {
// An unset variable is not switched off, nor is one holding an unlisted word: "OFF" becomes "off"
// and matches, while "disabled" does not.
bool switched_off(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return false;
  std::string s(text::trim(v));
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s == "0" || s == "no" || s == "off" || s == "false";
}
}  // namespace

namespace session_journal {
std::filesystem::path sessions_dir() {
  const char* d = std::getenv("REZ_SESSIONS_DIR");
  if (d && *d) return d;
  return paths::env_or_home("XDG_STATE_HOME", ".local/state") / "rez-platform" / "sessions";
}
bool enabled() { return !switched_off("REZ_JOURNAL"); }
}  // namespace session_journal

namespace session_restore {
bool enabled() { return !switched_off("REZ_RESTORE"); }
Report restore_panes(const state::ControlPlaneState&, const std::filesystem::path&) { return {}; }
}  // namespace session_restore

namespace session_keeper {
std::atomic<bool> STOPPING{false};
Report final_write(const state::ControlPlaneState&, const std::filesystem::path&) {
  STOPPING.exchange(true, std::memory_order_seq_cst);
  return {};
}
}  // namespace session_keeper

namespace data_sync {
namespace {
std::once_flag g_once;
runtime::Event g_stop;
}  // namespace
void start(const std::filesystem::path&) {
  std::call_once(g_once, [] {
    for (const char* name : {"data-sync", "data-sync-loop"}) {
      loops::set_state(name, loops::LoopKind::Loop, loops::LoopState::Running);
      std::string thread_name = std::string("rez-") + name;
      // The name is captured by copy because the detached thread outlives this loop's string.
      std::thread([thread_name] {
        // Linux refuses thread names longer than 15 characters, so "rez-data-sync-loop" is set as
        // "rez-data-sync-l".
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        while (!g_stop.wait_blocking(std::chrono::hours(1))) {
        }
      }).detach();
    }
  });
}
void stop(std::chrono::milliseconds) { g_stop.set(); }
}  // namespace data_sync

namespace vault {
void open_backend() {}
}  // namespace vault

}  // namespace rez
