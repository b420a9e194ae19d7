#pragma once
// Window events where the control plane runs inside the window's own
// process: the window installs its emitter, the control plane hands events
// to it.
#include <functional>
#include <string>

#include "base/json/value.hpp"

namespace rez::tab_bridge {

// Whether the event reached the main window.
using WindowEmitter = std::function<bool(const std::string& event, const json::Value& payload)>;
// Installed by the window; an empty one removes it.
void set_window_emitter(WindowEmitter emit);

// Hands the event to the window's emitter; false at once when none is set.
bool emit_to_own_window(const std::string& event, const json::Value& payload);

}  // namespace rez::tab_bridge
