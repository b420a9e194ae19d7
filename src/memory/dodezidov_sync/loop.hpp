#pragma once
// The loop "memory-sync": every 30 s, while the database and the memory
// engine both answer, a project whose memorySync is on and whose changelog
// moved since the last tick gets one automatic sync (at most one start a
// minute each), run detached on the blocking pool. Brings in Asio: include
// only where loops are started.
#include <filesystem>

#include "service/loops/supervise.hpp"

namespace rez::dodezidov_sync {

loops::Body memory_sync_loop(std::filesystem::path root);

}  // namespace rez::dodezidov_sync
