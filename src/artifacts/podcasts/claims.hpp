#pragma once
// Inside this module: the episodes' locks, the generations that run, and
// the lines of an engine's output.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rez::podcasts {

std::string episode_key(const std::filesystem::path& root, std::string_view project, std::string_view id);
// The lock every change of one episode holds.
std::shared_ptr<std::mutex> episode_lock(const std::string& key);
// A generation of the episode runs from claim to release.
bool claim(const std::string& key);
bool claimed(const std::string& key);
void release(const std::string& key);

// The lines of a text, a carriage return before a line feed dropped; a
// final line feed ends the last line.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace rez::podcasts
