#pragma once
// Files dropped on a terminal of the window: the page holds only the bytes
// and a name; they are stored as a real file in a private drops folder, one
// sub-folder per drop, and the page gets the file's path.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::ipc::drop {

inline constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

// The drops folder: $XDG_RUNTIME_DIR/rez-term-drops when that names an
// existing folder by an absolute path, else the temporary folder's
// rez-term-drops-USER.
std::filesystem::path folder();

// The name the page sent in x-file-name (percent-encoded): empty when the
// header is missing or holds a byte outside tab and printable ASCII.
std::string name_from_header(const std::optional<std::string>& header);

// The stored file's name: the last path part, no control characters, no
// blanks at the ends or dots at the start, at most 120 characters with the
// extension (up to 12 of its characters) kept; "dropped-file" when nothing
// is left.
std::string clean_name(std::string_view name);

// Stores the bytes under a new sub-folder of the drops folder and answers
// the file's path; entries of the folder last written a day ago or earlier
// go first. The failure is the sentence for the page.
std::expected<std::string, std::string> store(std::string_view name, std::string_view bytes);

}  // namespace rez::ipc::drop
