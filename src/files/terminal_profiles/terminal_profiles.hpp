#pragma once
// The terminal profile catalogue: the profile names a terminal tab may
// open. Least form: the built-in profiles (the plain shell and every agent
// program's profiles); the user's catalogue file joins them once the file
// subsystem reads it.
#include <filesystem>
#include <string>
#include <vector>

namespace rez::terminal_profiles {

std::vector<std::string> load_catalogue();
// Where the user adds profiles: terminal-profiles.json in the
// configuration folder.
std::filesystem::path catalogue_path();

}  // namespace rez::terminal_profiles
