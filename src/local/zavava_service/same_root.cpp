#include <algorithm>
#include <system_error>

#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

bool same_root(std::string_view a, std::string_view b, bool windows_separators) {
  auto one_kind = [&](std::string_view p, char from, char to) {
    std::string s(p);
    std::replace(s.begin(), s.end(), from, to);
    return s;
  };
  if (windows_separators ? one_kind(a, '\\', '/') == one_kind(b, '\\', '/') : a == b) return true;
  if (one_kind(a, '/', '\\') == one_kind(b, '/', '\\')) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(fs::path(a), ea), cb = fs::canonical(fs::path(b), eb);
  if (ea || eb) return false;
  std::error_code da, db;
  if (!fs::is_directory(ca, da) || !fs::is_directory(cb, db)) return false;
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace rez::zavava_service
