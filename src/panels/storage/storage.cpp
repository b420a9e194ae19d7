/*
 * Asks statvfs about a path and turns its block counts into bytes, with free counting only
 * unprivileged blocks.
 */
#include "panels/storage/storage.hpp"

#include <sys/statvfs.h>

namespace rez::storage {

std::optional<DiskSpace> disk_free(const std::filesystem::path& path) {
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  // Block counts are in f_frsize units; f_bsize stands in when that is zero.
  const std::uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * unit, static_cast<std::uint64_t>(v.f_blocks) * unit};
}

}  // namespace rez::storage
