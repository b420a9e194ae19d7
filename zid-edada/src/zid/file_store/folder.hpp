#pragma once
// How the file store writes a project's graph folder (`kg`): each file's new
// bytes go to a flushed temporary sibling that is renamed over it, the
// folder flushed after the renames; no write recreates the folder of a
// deleted project; temporaries a crash left are swept.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::file_store {

namespace fs = std::filesystem;

// "<project folder> is gone: the project was deleted" when the nearest `kg`
// folder at or above the path has a parent that is no longer a folder.
std::optional<std::string> project_gone(const fs::path& path);

// The bytes in a flushed temporary file beside the target, named by
// graph_util::temp_path (its folders made first); the temporary's path. "create <folder>: …", "write <tmp>: …".
Result<fs::path> write_temp(const fs::path& target, std::string_view bytes);
// Several files' bytes, each in a temporary beside its target like
// write_temp, flushed together once all are written (one journal commit of
// the file system for them all, not one each); the temporaries' paths in
// the targets' order. A file's bytes are its parts one after another. On
// a failure every temporary made here goes.
struct TempFile {
  fs::path target;
  std::vector<std::string_view> parts;
};
Result<std::vector<fs::path>> write_temps(const std::vector<TempFile>& files);
// Renames the temporary over the target; on failure the temporary goes.
// "rename into <target>: …".
Status commit_rename(const fs::path& tmp, const fs::path& target);

// Files staged together and renamed in their order, then their folders
// flushed; the first failure is the answer (staged files not yet renamed are
// removed). With a plan file, several files are one write: the list of
// renames is written whole to the plan before the first rename and removed
// after the last, so a writer killed between two renames leaves the plan,
// and finish_renames completes the write at the next open.
struct StagedFile {
  fs::path tmp;
  fs::path target;
};
Status commit_all(std::vector<StagedFile> staged, const std::optional<fs::path>& plan = std::nullopt);

// Files written as one write: each staged beside its target like
// write_temps and, when there are several, the plan of their renames staged
// with them, all flushed together (the plan costs no flush of its own); the
// plan put in place and its folder flushed, then the renames in order, the
// folders flushed and the plan removed, as commit_all does. A failure
// before the first rename leaves every target as it was and no temporary.
Status write_planned(const std::vector<TempFile>& files, const fs::path& plan);

// The renames a plan file left (a JSON array of [temporary, target] pairs,
// relative to the plan's folder) made for every temporary still there, in
// order; then the plan goes. Never fails.
void finish_renames(const fs::path& plan);

// Removes every "*.tmp" file below the folder; never fails.
void sweep_temp_files(const fs::path& folder);
// Bytes below the folder; links are counted as links, never followed.
std::uint64_t folder_size(const fs::path& folder);

}  // namespace rez::file_store
