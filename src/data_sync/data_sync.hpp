#pragma once
// The data-sync loops of the service. Nothing is synced yet: the two loops
// hold their rows in the loop registry and wait for the stop signal.
#include <chrono>
#include <filesystem>

namespace rez::data_sync {
// Registers "data-sync" and "data-sync-loop" (loop, running) and starts
// their two threads, once per process; they wait for the stop signal.
void start(const std::filesystem::path& root);
// Nothing to sync yet: ends the two threads.
void stop(std::chrono::milliseconds limit);
}  // namespace rez::data_sync
