#pragma once
// The person's Trash as the freedesktop desktops keep it: an entry moves to
// <trash>/files/<name> with <trash>/info/<name>.trashinfo naming where it
// was and when it left. The home Trash is $XDG_DATA_HOME/Trash (else
// ~/.local/share/Trash); an entry on another mount goes to .Trash-<uid> at
// the top of that mount, its info naming the path relative to that top.
#include <filesystem>
#include <string>

#include "base/result/result.hpp"

namespace rez::tree_files {

// Where the entry went (its path under files/), or
// "<path> could not be moved to the Trash: <reason>".
Result<std::filesystem::path> move_to_trash(const std::filesystem::path& path);

// The home Trash folder of this user.
std::filesystem::path home_trash();

// Percent-encodes a path for the info file's Path= line (bytes outside the
// unreserved set and "/" become %XX).
std::string encode_trash_path(std::string_view path);

}  // namespace rez::tree_files
