#pragma once
// The file side of artifacts: a relative path under a folder, confined to
// the projects root whatever links the folders hold.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::project::artifact_files {

namespace fs = std::filesystem;

// The parts of an artifact path ('\' and '/' both separate; empty parts and
// "." dropped), or none when the path rule refuses it. A NUL byte is refused
// too: the file system would read the path only up to it.
std::optional<std::vector<std::string>> parts_of(std::string_view path);

// Where a write, read or removal happens: `dir` joined with `parts`, which
// must stay inside the resolved `root` ("artifact path escapes the project
// root" otherwise). `shown` names the path in the failure sentences.
struct Place {
  fs::path root;
  fs::path dir;
  std::vector<std::string> parts;
  std::string shown;
};

// Makes the missing parent folders, each one only once its own parent is
// known to lie inside the root; gives the file's path in its checked,
// resolved folder. A file put there by renaming a staging file over that
// path replaces a link in its place instead of following it.
Result<fs::path> settle(const Place& at);
// settle, then the file replaced through a staging file in that folder.
// Gives the file's full path.
Result<fs::path> write(const Place& at, std::string_view bytes);
// The file's bytes, read without following any link: each folder from the
// projects root down and the file itself are opened with O_NOFOLLOW, and
// the file must be a regular one. A link on the way is refused ("artifact
// path escapes the project root" when it leads out of the root). Larger
// than max_bytes (by the open file's size, or by what a growing file gives):
// none, and at most one byte past the cap is read.
Result<std::optional<std::string>> read_capped(const Place& at, std::uint64_t max_bytes);
// The file's path in its checked, resolved folder, for a removal: none when
// that folder is missing; nothing is made.
Result<std::optional<fs::path>> locate(const Place& at);
// Unlinks a file or link (never what a link points to); a missing file, or
// a folder in its place, is left alone.
Status remove(const Place& at);

}  // namespace rez::project::artifact_files
