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
// Renames the temporary over the target; on failure the temporary goes.
// "rename into <target>: …".
Status commit_rename(const fs::path& tmp, const fs::path& target);

// Files staged together and renamed in their order, then their folders
// flushed; the first failure is the answer (staged files not yet renamed are
// removed).
struct StagedFile {
  fs::path tmp;
  fs::path target;
};
Status commit_all(std::vector<StagedFile> staged);

// A model's two vector files are renamed one after the other, the index
// first: a writer killed between the renames leaves the new index beside
// the old vectors and the new vectors staged. Their staged vectors go into
// place for every model whose index staging file is gone (so it was
// renamed), which makes the pair one write again; never fails.
void finish_vector_renames(const fs::path& vectors_folder);

// Removes every "*.tmp" file below the folder; never fails.
void sweep_temp_files(const fs::path& folder);
// Bytes below the folder; links are counted as links, never followed.
std::uint64_t folder_size(const fs::path& folder);

}  // namespace rez::file_store
