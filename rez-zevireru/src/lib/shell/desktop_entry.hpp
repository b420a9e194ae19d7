#pragma once
// The desktop entry through which the session hands the program's deep
// links (URLs of its own scheme) to it, and the command-line side of deep
// links. No GTK here.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rez::shell {

// "app.mossgate.rez.desktop".
std::string desktop_entry_name();
// The entry's text for the program at this absolute path.
std::string desktop_entry_text(std::string_view program_path);
// $XDG_DATA_HOME/applications/<name>, else ~/.local/share/applications/<name>.
std::filesystem::path desktop_entry_path();
// Writes the entry whole (creating its folder) when it is missing or says
// something else; true when it was written.
std::expected<bool, std::string> write_desktop_entry(std::string_view program_path);

// Whether an argument is a URL of the program's scheme (the scheme
// compared without regard to case).
bool is_deep_link(std::string_view arg);

}  // namespace rez::shell
