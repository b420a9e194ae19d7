#pragma once
// What the handbook's own files share: the one write lock, whole-file
// reads and writes.
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

#include "base/filesys/regular_file.hpp"
#include "base/result/result.hpp"

namespace rez::handbook {

// The pieces of a text between its "/" (empty pieces kept).
std::vector<std::string_view> split_slash(std::string_view s);
// A list of texts as a JSON array.
json::Array strings(const std::vector<std::string>& v);
// Held by every operation that writes into the handbook folder: seeding,
// create, update, delete and reset.
std::mutex& write_lock();
// A regular file's bytes (a link is followed), or the errno why not.
filesys::SmallRead read_bytes(const std::filesystem::path& path);
// The file written whole (temporary sibling, then rename), parents created.
Status write_file_mkdirs(const std::filesystem::path& path, std::string_view bytes);

}  // namespace rez::handbook
