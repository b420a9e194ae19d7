#pragma once
// A project's artifacts: files addressed by a path relative to the project
// (plans, notes, generated pages), read, written and removed in whichever
// store holds the project, listed in its `artifacts`, journalled, and never
// outside the projects root.
//
// An artifact path has '/' or '\' between its parts. It may not hold two
// dots in a row anywhere (a..b too), start with '/' or '\', or carry a drive
// or other prefix ("C:", "\\server\share").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::project {

// Whether the path passes the rule above.
bool artifact_path_ok(std::string_view path);

// The file's path under the project's folder (no file is touched), or
// "path '<path>' must stay inside the project", or the id's refusal.
Result<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view id,
                                             std::string_view path);

// Writes the content under the project's write lock, adds the path to the
// project's artifacts when it is not listed, journals "artifact_write"
// {path, bytes}; gives where the content went (the file's full path).
Result<std::string> write_artifact(const std::filesystem::path& root, std::string_view id, std::string_view path,
                                   std::string_view content);
// The most an artifact read takes: a plan file, which carries its
// documents, is at most this large too.
inline constexpr std::uint64_t kArtifactReadCap = 67108864;

// The content, read without following any link (a link on the way is
// refused); "read <path>: File too large" past kArtifactReadCap. Nothing is
// locked or journalled.
Result<std::string> read_artifact(const std::filesystem::path& root, std::string_view id, std::string_view path);
// The same with the caller's cap: none when the content is larger, and then
// no more than one byte past the cap is read from a file.
Result<std::optional<std::string>> read_artifact_capped(const std::filesystem::path& root, std::string_view id,
                                                        std::string_view path, std::uint64_t max_bytes);
// Removes the file when there is one, drops the path from the artifacts,
// journals "artifact_remove" {path}.
Status remove_artifact(const std::filesystem::path& root, std::string_view id, std::string_view path);

}  // namespace rez::project
