#pragma once
// Where the service keeps its files.
#include <filesystem>

namespace rez::paths {

// The application identifier the data folder and the keychain share.
inline constexpr const char* kAppId = "app.mossgate.rez";

// REZ_DATA_DIR when set and not empty; else XDG_DATA_HOME (when set and not
// empty), else ~/.local/share, joined with the application identifier.
// Creates nothing.
std::filesystem::path rez_data_dir();

// "rez-zevireru" under XDG_CONFIG_HOME (when set and not empty), else
// under ~/.config. Creates nothing.
std::filesystem::path rez_config_dir();

}  // namespace rez::paths
