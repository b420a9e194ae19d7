#pragma once
// The background loop "automations": the engine opened and put in the
// registry's slot, then one tick on the blocking pool every 5 s (ticks never
// overlap), until the stop signal; the slot is cleared on the way out.
#include <chrono>
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::automation_engine {

inline constexpr std::chrono::seconds kTickEvery{5};

loops::Body engine_loop(std::filesystem::path root);

}  // namespace rez::automation_engine
