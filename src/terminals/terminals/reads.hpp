#pragma once
// Reads of files a terminal's output names: the path guard that keeps keys,
// sign-ins and the service's own folders out of sight, and the two reads
// behind the pane's file links (text, and pictures and office files as
// Base64). The guard and its folder list are also for other views of the
// file system (file API, folder views, the tab bridge).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::terminals {

// A file the guard let through: its canonical path and what it read of it.
struct Readable {
  std::filesystem::path path;  // canonical
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix ms, truncated; 0 before 1970
  std::uint64_t dev = 0, ino = 0;
};

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::uint64_t kMaxTextBytes = 2097152;
inline constexpr std::size_t kSniffBytes = 8192;
inline constexpr std::uint64_t kMaxBlobBytes = 20000000;

// The path guard: an absolute path of 1 to 4096 bytes, outside every hidden
// folder as sent and once made canonical, naming a regular file.
Result<Readable, api::ApiError> check_readable_path(std::string_view path);
// 400 "path is not a regular file": a path that must name a file names a
// folder, a link or anything else.
api::ApiError not_a_file_error();
// Why a path may not be shown (a key or sign-in folder, a credential file,
// one of the service's own folders), or nothing.
std::optional<std::string> hidden_settings_path(const std::filesystem::path& path);
// The never-shown folders as absolute paths, for views that filter listings.
std::vector<std::filesystem::path> hidden_folders();
// Whether read_file shows the file (a known text name or extension).
bool is_text_name(const std::filesystem::path& path);
// The mime type of a file the blob read shows, by its extension; else none.
std::optional<std::string_view> blob_mime(const std::filesystem::path& path);
// Whether the file viewer may show a file outside every project read only:
// the guard's refusals (400, 403, 404), then 415 "this kind of file is not
// shown here; open it in the system app" for a file that is neither text
// (by its name) nor a picture or office file the blob read shows.
Result<Readable, api::ApiError> check_outside_file(std::string_view path);

// {path, name, text, bytes, mtimeMs, truncated}, or the refusal.
Result<json::Value, api::ApiError> read_file(std::string_view path);
// {path, name, mime, size, mtimeMs, base64, truncated}, or the refusal.
Result<json::Value, api::ApiError> read_blob(std::string_view path, std::optional<std::uint64_t> max);

}  // namespace rez::terminals
