#pragma once
// What identifies a version of a file on disk.
#include <cstdint>

namespace rez::store {

struct FileStamp {
  std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970 (0 before)
  std::uint64_t size = 0;
  std::uint64_t extra = 0;  // third word; always 0 on Linux
  bool operator==(const FileStamp&) const = default;
};

}  // namespace rez::store
