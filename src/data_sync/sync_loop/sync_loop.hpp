#pragma once
// The data-sync loop: the checkpoint thread ("rez-data-sync") and the sync
// loop thread ("rez-data-sync-loop"), with their loop rows "data-sync" and
// "data-sync-loop".
#include <chrono>
#include <filesystem>

namespace rez::data_sync {
// Makes the data-sync state and starts both threads, once per process.
void start(const std::filesystem::path& root);
// Records what is pending, runs a last sync, and ends both threads.
void stop(std::chrono::milliseconds limit);
}  // namespace rez::data_sync
