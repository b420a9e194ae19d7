#pragma once
// The knowledge-graph settings as the workspace document keeps them (its
// "kg" section), read with defaults and handed to the graph library.
#include <filesystem>

#include "base/result/result.hpp"
#include "zid/embed/settings.hpp"

namespace rez::kg {

// The workspace's settings, the defaults when the document cannot be read or
// has none; the graph library's copy is refreshed with them. Never fails.
embed::KgSettings load_settings(const std::filesystem::path& root);
// Replaces the workspace's "kg" section under its write lock.
Status save_settings(const std::filesystem::path& root, const embed::KgSettings& settings);

}  // namespace rez::kg
