#pragma once
// Small files read without blocking on what is not a file (the shared
// regular-file reader), and small JSON documents read through it.
#include <filesystem>
#include <optional>

#include "base/filesys/regular_file.hpp"
#include "base/json/value.hpp"

namespace rez::jsonfile {

using filesys::read_from;
using filesys::read_regular;
using filesys::SmallRead;

// The parsed JSON of a regular file (not a folder, not a link) of at most
// 2 MiB; none otherwise.
std::optional<json::Value> read_small(const std::filesystem::path& path);

}  // namespace rez::jsonfile
