#pragma once
// The project model's changelog, which the open route writes "pull_open"
// to: filled by app/control_plane. Unset, nothing is written.
#include <filesystem>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::pulls {

using ChangelogWriter = Status (*)(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                                   const json::Value& args);
void set_changelog_writer(ChangelogWriter writer);

}  // namespace rez::pulls
