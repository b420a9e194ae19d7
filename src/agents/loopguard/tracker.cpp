/*
 * Starts the record of a turn and finds its repository by walking up from the working folder to
 * the nearest .git.
 */
#include "agents/loopguard/tracker.hpp"

#include <system_error>

namespace rez::loopguard {

Tracker new_tracker(std::string key, std::filesystem::path cwd, std::int32_t n, std::uint64_t now_ms) {
  Tracker t;
  t.repo = cwd;
  for (std::filesystem::path dir = cwd;;) {
    std::error_code ec;
    if (std::filesystem::exists(dir / ".git", ec)) {
      t.repo = dir;
      break;
    }
    auto parent = dir.parent_path();
    // The root is its own parent; a relative path runs out to an empty one.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  t.key = std::move(key);
  t.cwd = std::move(cwd);
  t.n = n;
  t.started_ms = now_ms;
  t.updated_ms = now_ms;
  return t;
}

}  // namespace rez::loopguard
