#pragma once
// The episodes' locks and the generations that run, inside this module.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace rez::podcasts {

std::string episode_key(const std::filesystem::path& root, std::string_view project, std::string_view id);
// The lock every change of one episode holds.
std::shared_ptr<std::mutex> episode_lock(const std::string& key);
// A generation of the episode runs from claim to release.
bool claim(const std::string& key);
bool claimed(const std::string& key);
void release(const std::string& key);

}  // namespace rez::podcasts
