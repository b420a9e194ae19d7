#pragma once
// The person's switch of each .mdx file of a project: whether the runnable
// examples in it may run in the window's preview. The allowed files are a
// list kept beside the project, in `.rez/mdx-run.json` of the project's
// folder under the projects root (never in the .mdx file itself):
//
//   {"format": "rez-mdx-run/1", "paths": ["docs/guide.mdx", ...]}
//
// with the normalised paths in ascending byte order, no repeats.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::mdx_examples {

inline constexpr std::size_t kMaxAllowed = 200;  // files allowed at once
inline constexpr std::size_t kMaxPathBytes = 400;
inline constexpr std::string_view kFormat = "rez-mdx-run/1";

// The .mdx file's path as the switch stores it: backslashes become "/", one
// leading "./" is dropped; then 1 to 400 bytes, not absolute (no leading
// "/", no drive letter and colon), no control character, no empty, "." or
// ".." segment, ending in ".mdx" in any letter case. The path keeps its own
// letter case. Refusals are the sentences of a 400 answer; no path at all is
// "send path: the .mdx file's path in the project, like docs/guide.mdx".
Result<std::string> check_path(const std::optional<std::string>& path);

// <projects root>/<id>/.rez/mdx-run.json, or the id rule's sentence.
Result<std::filesystem::path> file_path(const std::filesystem::path& root, std::string_view id);

// The allowed paths: the text items of the file's `paths`. A missing,
// unreadable or oversized file, one that is not JSON or whose `paths` is
// not a list, gives the empty set.
std::set<std::string> load_allowed(const std::filesystem::path& file);

// Writes the list whole: the folder made first ("cannot create <folder>:
// <error>"), the text, pretty-printed with two-space indentation, written to
// the temporary sibling <file>.<pid>-<counter>.tmp and moved over the file
// ("cannot write <file>: <error>").
Status save_allowed(const std::filesystem::path& file, const std::set<std::string>& paths);

// Whether a normalised path is in the project's list; false when the id is
// refused or the list cannot be read.
bool is_allowed(const std::filesystem::path& root, std::string_view id, std::string_view path);

// Why a change of the list failed: 400 for a refused id or the limit, 500
// when the list cannot be written.
struct ChangeError {
  std::uint16_t status = 400;
  std::string message;
};

// One change of a project's list: the path added (enabled) or removed, the
// whole list written back even when nothing changed. A path past the limit
// of 200 files is refused: "examples are allowed in 200 files already: turn
// some off first" (a path already in the list may be allowed again). The
// changes of one project's list run one at a time in this process, so two
// at once never lose each other's path.
Result<void, ChangeError> change(const std::filesystem::path& root, std::string_view id, const std::string& path,
                                 bool enabled);

}  // namespace rez::mdx_examples
