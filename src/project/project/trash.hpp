#pragma once
// Where a deleted project goes: a trash folder under the projects root,
// named after the project and the time of its deletion.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result/result.hpp"

namespace rez::project {

// The 14 digits of an RFC 3339 UTC time: its text without ":", "-", "T", "Z".
std::string trash_stamp(std::string_view rfc3339);

// Moves `from` to <base>/<id>-<stamp>, or <id>-<stamp>-<n> (n from 2) when
// that name is taken; never onto an existing entry, also when another
// deletion picks the same name at the same moment. The path it took, or the
// system's error.
Result<std::filesystem::path, std::error_code> move_to_trash(const std::filesystem::path& from,
                                                             const std::filesystem::path& base, std::string_view id,
                                                             std::string_view stamp);

// The label the removal answer names: ".rez/trash" when a component of the
// path is exactly ".rez", else ".trash".
std::string_view trash_label(const std::filesystem::path& moved_to);

// "moved to <label> — delete that directory yourself to erase it for good".
std::string trash_note(const std::filesystem::path& moved_to);

}  // namespace rez::project
