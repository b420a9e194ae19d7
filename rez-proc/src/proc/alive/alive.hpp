#pragma once
// Whether a process id names a live process of this machine.
#include <cstdint>

namespace rez::process {

// kill(pid, 0) succeeds, or fails only for want of permission; pid 0, ids
// past the kernel's range and zombies (ended, not yet collected) are gone.
bool is_alive(std::uint32_t pid);

}  // namespace rez::process
