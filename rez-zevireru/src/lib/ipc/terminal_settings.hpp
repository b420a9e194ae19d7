#pragma once
// The terminal settings the page imports and the fonts it offers: another
// terminal program's configuration read within narrow limits, and the
// machine's monospaced fonts.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rez::ipc::terminal_settings {

inline constexpr std::size_t kMaxRead = 256 * 1024;

// The text of one file under one of the allowed folders: no ".." part, the
// real path (links resolved) under an allowed folder's real path, the file
// itself a regular file and no link, at most 256 KiB, valid UTF-8. Anything
// else counts as not there.
std::optional<std::string> read_within(const std::filesystem::path& file,
                                       std::span<const std::filesystem::path> allowed);

// kind "windows-terminal" (name "settings") or "ghostty" (names "config",
// "theme:NAME", "include:PATH", "path:PATH"): the text, or none when nothing
// readable was found; an unknown kind or name is the sentence for the page.
std::expected<std::optional<std::string>, std::string> import_read(std::string_view kind, std::string_view name);

// The font picker's list from the machine's face names: the part before a
// comma, trimmed; none empty, starting with "." or "@" or holding a NUL; one
// per name ignoring ASCII case (the first spelling wins); sorted by the
// lower-cased name.
std::vector<std::string> font_list(const std::vector<std::string>& faces);

// The monospaced TrueType families that fontconfig knows, as font_list
// makes them; a non-empty list is kept for 60 seconds.
std::vector<std::string> fonts();

}  // namespace rez::ipc::terminal_settings
