#pragma once
// A project's Files tab: its tree of folders and stored files (the split
// layout's "folders" and "files" items, or files.json of a plain project
// folder), the name rule, media types by name, and the changes the routes
// make, each under the project's own lock from the load to the save.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/layout/parts.hpp"

namespace rez::files_tab {

// The name trimmed, or "a name is required", "that name is too long" (over
// 200 bytes), "a name cannot contain a slash — use folders for nesting",
// "'<name>' is not a name" ("." and ".."), "a name cannot contain control
// characters".
Result<std::string> check_name(std::string_view name);
// By the last extension, in lower case; "application/octet-stream" else.
std::string media_type_for_name(std::string_view name);

// The project's tree; an empty one when it has none yet.
Result<layout::FilesTree> load(const std::filesystem::path& root, std::string_view project);

// The upload's entry: the one of the same name in the same folder (ASCII
// case folded) reused with bytes 0, else a new one keyed
// "projects/<project>/<id>". `created` says which.
struct Added {
  item_file::FileMeta file;
  bool created = false;
};
Result<Added> add_upload_entry(const std::filesystem::path& root, std::string_view project,
                               const std::optional<std::string>& folder_id, std::string_view name,
                               const std::optional<std::string>& note);
// The same in two steps, so that the tree never names bytes that are not
// stored: the entry an upload will have (its id kept from other uploads
// until it is committed or dropped), nothing saved; then, once the bytes
// are stored, the entry saved with its size.
Result<Added> plan_upload(const std::filesystem::path& root, std::string_view project,
                          const std::optional<std::string>& folder_id, std::string_view name,
                          const std::optional<std::string>& note);
Result<item_file::FileMeta> commit_upload(const std::filesystem::path& root, std::string_view project,
                                          const Added& planned, std::uint64_t bytes);
void drop_upload(std::string_view project, const Added& planned);
// The removed entry; "no such file: <id>" when absent. The stored bytes
// are not touched.
Result<item_file::FileMeta> remove_entry(const std::filesystem::path& root, std::string_view project, std::string_view id);
Status set_entry_bytes(const std::filesystem::path& root, std::string_view project, std::string_view id,
                       std::uint64_t bytes);
Result<item_file::Folder> create_folder(const std::filesystem::path& root, std::string_view project,
                                        const std::optional<std::string>& parent_id, std::string_view name);
// A file's or a folder's new name; "no such file or folder: <id>".
Status rename(const std::filesystem::path& root, std::string_view project, std::string_view id,
              std::string_view name);
// A folder removed with every folder and file below it; the removed files.
// "no such folder: <id>".
Result<std::vector<item_file::FileMeta>> remove_folder(const std::filesystem::path& root, std::string_view project,
                                               std::string_view id);
// A file moved into a folder (none: the top level); "no such file: <id>",
// "no such folder: <id>", "'<name>' already exists here".
Result<item_file::FileMeta> move_file(const std::filesystem::path& root, std::string_view project,
                                      std::string_view id, const std::optional<std::string>& folder_id);

// A Range header against a file of `total` bytes: none (serve it whole),
// unsatisfiable, or [first, last] (at most 2 MiB of it).
struct ByteRange {
  bool ignored = true;
  bool unsatisfiable = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
ByteRange parse_byte_range(std::string_view header, std::uint64_t total);

// The Files-tab file id a reference names: the id itself, or the one in a
// ".../files/<id>/content" address; none for anything else.
std::optional<std::string> file_ref(std::string_view ref);

// `inline; filename="<name without quotes, backslashes and control
// bytes>"`, with an RFC 6266 filename* for a name that is not ASCII.
std::string content_disposition(std::string_view name);

}  // namespace rez::files_tab
