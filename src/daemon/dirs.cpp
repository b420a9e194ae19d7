/*
 * Picks the data and configuration folders: a non-empty REZ_DATA_DIR is used exactly as given,
 * otherwise env_or_home supplies the parent folder.
 */
#include "daemon/dirs.hpp"

#include <cstdlib>

#include "base/paths/paths.hpp"

namespace rez::paths {

std::filesystem::path rez_data_dir() {
  const char* d = std::getenv("REZ_DATA_DIR");
  if (d && *d) return std::filesystem::path(d);
  return env_or_home("XDG_DATA_HOME", ".local/share") / kAppId;
}

std::filesystem::path rez_config_dir() { return env_or_home("XDG_CONFIG_HOME", ".config") / "rez-zevireru"; }

}  // namespace rez::paths
