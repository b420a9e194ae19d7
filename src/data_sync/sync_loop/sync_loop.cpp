#include "data_sync/sync_loop/sync_loop.hpp"

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>

#include "service/loops/registry.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::data_sync {
namespace {
std::once_flag g_once;
runtime::Event g_stop;
}  // namespace
void start(const std::filesystem::path&) {
  std::call_once(g_once, [] {
    for (const char* name : {"data-sync", "data-sync-loop"}) {
      loops::set_state(name, loops::LoopKind::Loop, loops::LoopState::Running);
      std::string thread_name = std::string("rez-") + name;
      std::thread([thread_name] {
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        while (!g_stop.wait_blocking(std::chrono::hours(1))) {
        }
      }).detach();
    }
  });
}
void stop(std::chrono::milliseconds) { g_stop.set(); }
}  // namespace rez::data_sync
