#pragma once
// The answer of GET /api/health: that a control plane answers here, which
// program and version it is, how the process serves, and whether its loops
// and worker pools are healthy.
#include <string>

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

// The "pool" member: the work-pool watch's figures, given by the program
// that starts the watch (null until it is set).
using PoolReadings = pool_watch::Figures (*)();
void set_pool_readings(PoolReadings source);

}  // namespace rez::health
