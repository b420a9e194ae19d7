/*
 * Finds a session folder, condenses a file's metadata into a stamp that can be compared, and
 * checks the text form of a UUID; the functions share no state.
 */
#include "terminals/hook_channel/session_files.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::antigravity_sessions {

std::filesystem::path cli_dir() {
  if (auto v = env::text("REZ_ANTIGRAVITY_DIR"); v && !text::trim(*v).empty()) return std::filesystem::path(*v);
  return paths::home_dir() / ".gemini/antigravity-cli";
}

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link is stamped with its target's time and size.
  if (::stat(path.c_str(), &st) != 0) return "-";
  // 12 s and 345678901 ns give 12000 + 345 = 12345, so a 10-byte file is stamped "12345:10".
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (st.st_mtim.tv_sec < 0) ms = 0;
  return std::to_string(ms) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_size));
}

}  // namespace rez::antigravity_sessions

namespace rez::uuid {

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace rez::uuid
