#pragma once
// Machine facts the system checks share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::system_check {

// The root of the volume that holds the path: the longest mount point of
// <proc>/self/mountinfo that the path (made absolute, links resolved as far
// as it exists) lies under, whole components only. None when the mount
// table cannot be read or lists no such mount.
std::optional<std::filesystem::path> volume_root(const std::filesystem::path& path,
                                                 const std::filesystem::path& proc = "/proc");

// A mount point as the mount table writes it, with its \ooo escapes undone.
std::string unescape_mount_point(std::string_view field);

}  // namespace rez::system_check
