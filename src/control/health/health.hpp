#pragma once
// The answer of GET /api/health: that a control plane answers here, which
// program and version it is, how the process serves, and whether its loops
// and worker pools are healthy.
#include <string>

#include "base/json/value.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::health {

// The answer object, member by member.
json::Value health_json(const state::ControlPlaneState& st);
// The same object as compact JSON text; the loop list's text is kept
// between answers while the registry and the remote listener stay as they are.
std::string health_text(const state::ControlPlaneState& st);

// The "pool" member: the work-pool watch's readings, given by the program
// that starts the watch (null until it is set).
using PoolReadings = json::Value (*)();
void set_pool_readings(PoolReadings source);

}  // namespace rez::health
