#pragma once
// The process-wide slot of the running remote listener.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace rez::remote_slot {

struct RunningListener {
  std::string address;          // "0.0.0.0:7422", "[::1]:7500"
  std::function<void()> abort;  // ends its serve task and its announcer
};

// The bound address while remote serving is on; none otherwise.
std::optional<std::string> listening_addr();
// Changes whenever the slot is filled or emptied.
std::uint64_t slot_version();
// Puts a started listener into the slot, replacing whatever was there.
void put_listener(RunningListener l);
// Takes the running listener out of the slot (nothing when empty), ends its
// tasks and prints "[remote] stopped serving on http://{address}".
void stop_serving();

}  // namespace rez::remote_slot
