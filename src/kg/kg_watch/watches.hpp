#pragma once
// The process's repository watches, one per project: started when a
// project's graph is opened with the workspace's watch switch on, the
// project not opted out and its repository folder there; stopped when the
// project goes or the service stops, and at most five at once: a sixth
// start stops the oldest.
#include <filesystem>
#include <string>

namespace rez::kg_watch {

// Whether the project is watched after the call (started now or before).
bool ensure_watch(const std::filesystem::path& root, const std::string& project_id);
bool is_watched(const std::string& project_id);
void stop_watch(const std::string& project_id);
void stop_all();

}  // namespace rez::kg_watch
