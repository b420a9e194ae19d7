/*
 * Keeps the process mode in one atomic number, so threads can read and replace it without a lock;
 * until it is set, it reads as Desktop.
 */
#include "control/state/mode.hpp"

#include <atomic>

namespace rez::mode {

namespace {
std::atomic<std::uint8_t> g_mode{0};
}

ProcessMode get() { return static_cast<ProcessMode>(g_mode.load()); }
void set(ProcessMode m) { g_mode.store(static_cast<std::uint8_t>(m)); }

std::string_view as_text(ProcessMode m) {
  switch (static_cast<std::uint8_t>(m)) {
    case 1: return "headless";
    case 2: return "attached";
    default: return "desktop";
  }
}

}  // namespace rez::mode
