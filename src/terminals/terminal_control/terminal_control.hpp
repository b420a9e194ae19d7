#pragma once
// What the terminal sessions keep on disk beside the session journal, as
// the other services act on it: the saved screen histories.
#include <cstddef>
#include <filesystem>

namespace rez::terminal_control {

// Deletes the saved screen histories of a sessions folder: every file of
// each "<name>.history" folder directly in it, then the folder. Gives how
// many files went; never fails (what cannot be listed or removed stays).
// A history entry that is a symbolic link is not followed.
std::size_t purge_screen_history(const std::filesystem::path& sessions);

}  // namespace rez::terminal_control
