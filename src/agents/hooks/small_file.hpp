#pragma once
// Small files read without blocking on what is not a file: the file is
// opened non-blocking (so a FIFO in its place never holds the caller), must
// be a regular file, and only then is read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::jsonfile {

// The whole file when it is a regular file of at most max_bytes; with
// no_links a symbolic link in its place is refused. Errno-style reason on
// failure (ENOENT when there is no such file).
struct SmallRead {
  std::optional<std::string> bytes;
  int error = 0;  // errno when bytes is none; EFBIG when too large, EINVAL when not a regular file
};
SmallRead read_regular(const std::filesystem::path& path, std::uint64_t max_bytes, bool no_links);

// The bytes from `offset` to the end of a regular file (never following a
// link), and the file's size; none when it cannot be read.
std::optional<std::string> read_from(const std::filesystem::path& path, std::uint64_t offset);

// The parsed JSON of a regular file (not a folder, not a link) of at most
// 2 MiB; none otherwise.
std::optional<json::Value> read_small(const std::filesystem::path& path);

}  // namespace rez::jsonfile
