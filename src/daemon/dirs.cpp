#include "daemon/dirs.hpp"

#include <cstdlib>

namespace rez::paths {

namespace {
std::filesystem::path env_or_home(const char* var, const char* rel) {
  const char* v = std::getenv(var);
  if (v && *v) return std::filesystem::path(v);
  const char* h = std::getenv("HOME");
  return std::filesystem::path(h ? h : "") / rel;
}
}  // namespace

std::filesystem::path rez_data_dir() {
  const char* d = std::getenv("REZ_DATA_DIR");
  if (d && *d) return std::filesystem::path(d);
  return env_or_home("XDG_DATA_HOME", ".local/share") / kAppId;
}

std::filesystem::path rez_config_dir() { return env_or_home("XDG_CONFIG_HOME", ".config") / "rez-zevireru"; }

}  // namespace rez::paths
