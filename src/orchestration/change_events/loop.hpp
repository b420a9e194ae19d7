#pragma once
// The loop "change-events": follows the change bus from its current end,
// matches every change against the root's rules and queues the matches.
// Brings in Asio: include only where loops are started.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::change_events {

loops::Body change_loop(std::filesystem::path root);

}  // namespace rez::change_events
