/*
 * Clears saved screen histories from a sessions folder and holds the process-wide count of timed
 * calls. The purge lists first and deletes after, at both levels, so no folder changes while it is
 * being read, and an error leaves the entry in place.
 */
#include "terminals/terminal_control/terminal_control.hpp"

#include <system_error>
#include <vector>

namespace rez::terminal_control {

namespace fs = std::filesystem;

std::size_t purge_screen_history(const fs::path& sessions) {
  std::size_t removed = 0;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() < 8 || !name.ends_with(".history")) continue;
    std::error_code sec;
    // symlink_status looks at the link itself, so a linked folder is not taken for a history.
    if (fs::is_directory(fs::symlink_status(p, sec))) folders.push_back(p);
  }
  for (const fs::path& folder : folders) {
    std::error_code lec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, lec), end; !lec && it != end; it.increment(lec)) {
      std::error_code sec;
      if (!fs::is_directory(fs::symlink_status(it->path(), sec))) files.push_back(it->path());
    }
    // A listing that broke off leaves the whole folder untouched.
    if (lec) continue;
    for (const fs::path& f : files) {
      std::error_code rec;
      if (fs::remove(f, rec)) ++removed;
    }
    std::error_code rec;
    fs::remove(folder, rec);  // a folder that still holds something stays
  }
  return removed;
}

std::atomic<int>& timed_calls_running() {
  static std::atomic<int> running{0};
  return running;
}

}  // namespace rez::terminal_control
