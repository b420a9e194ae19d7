#pragma once
// How the process serves: the desktop window serving the control plane
// itself, the headless service, or a window attached to a running service.
#include <cstdint>
#include <string_view>

namespace rez::mode {

enum class ProcessMode : std::uint8_t { Desktop = 0, Headless = 1, Attached = 2 };

ProcessMode get();
void set(ProcessMode m);
// 1 "headless", 2 "attached", anything else "desktop".
std::string_view as_text(ProcessMode m);

}  // namespace rez::mode
