#pragma once
// The disk behind a path: how much of it is free to this user and how big
// it is.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace rez::storage {

struct DiskSpace {
  std::uint64_t free = 0;   // bytes free to the calling user
  std::uint64_t total = 0;  // bytes
};

// statvfs of the path; none when the system cannot tell.
std::optional<DiskSpace> disk_free(const std::filesystem::path& path);

}  // namespace rez::storage
