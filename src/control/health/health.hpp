#pragma once
// The answer of GET /api/health: that a control plane answers here, which
// program and version it is, how the process serves, and whether its loops
// and worker pools are healthy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::pool_watch {
struct Figures;
}

namespace rez::health {

// The answer object, member by member.
json::Value health_json(const state::ControlPlaneState& st);
// The same object as compact JSON text. Each thread keeps its last answer
// and renders again only the members whose readings changed since.
std::string health_text(const state::ControlPlaneState& st);

// The process's thread count as a status text of the kernel's
// (/proc/self/status) gives it: the rest of the first line that begins with
// "Threads:", trimmed, as an unsigned number; none when that rest is no
// number or no line names the count.
std::optional<std::uint64_t> threads_in_status(std::string_view status);

// The "pool" member: the work-pool watch's figures, given by the program
// that starts the watch (null until it is set).
using PoolReadings = pool_watch::Figures (*)();
void set_pool_readings(PoolReadings source);

}  // namespace rez::health
