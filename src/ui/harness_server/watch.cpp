/*
 * Watches a library folder with inotify and asks for a build when its files change. ensure_watch
 * claims the library's `watching` flag, adds the folder and its sub-folders, and hands the
 * descriptor to a thread that runs watch_loop until the process ends. That loop sleeps in poll,
 * lets read_events decide whether a change counts, waits for the burst to end, and then makes one
 * request.
 */
#include "ui/harness_server/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "service/runtime_threads/threads.hpp"
#include "ui/harness_server/build.hpp"
#include "ui/harness_server/registry.hpp"

namespace rez::harness_server {

namespace fs = std::filesystem;

namespace {

// All of these names are in kUnwatched too, but not the other way round. A change to a folder
// entry named `coverage` itself still counts, although nothing inside it is watched.
constexpr std::string_view kIgnoredNames[] = {".git", ".rez", "dist", ".vite", "node_modules", "storybook-static"};
constexpr std::string_view kUnwatched[] = {".git",  ".rez",   "dist",     ".vite",        "build",           ".next",
                                           ".turbo", "target", ".cache", "coverage", "node_modules", "storybook-static"};
constexpr int kWatchDepth = 12;
constexpr auto kQuiet = std::chrono::milliseconds(800);
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct Watch {
  int fd = -1;
  std::map<int, fs::path> dirs;  // watch descriptor to its folder
};

void add_tree(Watch& w, const fs::path& dir, int depth) {
  int wd = ::inotify_add_watch(w.fd, dir.c_str(), kEvents);
  // A folder that vanished or cannot be read is skipped, and the rest of the tree is still
  // watched.
  if (wd < 0) return;
  w.dirs[wd] = dir;
  if (depth >= kWatchDepth) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is not entered and a link back
    // up the tree cannot cause a loop.
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;
    if (is_unwatched_folder(it->path().filename().string())) continue;
    add_tree(w, it->path(), depth + 1);
  }
}

// The paths of the events waiting on the watch; whether any of them counts.
bool read_events(Watch& w, const fs::path& root) {
  alignas(inotify_event) char buf[16 * 1024];
  bool counted = false;
  while (true) {
    ssize_t n = ::read(w.fd, buf, sizeof buf);
    // The descriptor is non-blocking, so the read fails once the queue is empty and the loop ends
    // there.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Events vary in length because the name follows the fixed part. The step comes before the
      // look-up so that `continue` still moves on.
      p += sizeof(inotify_event) + e->len;
      auto dir = w.dirs.find(e->wd);
      if (dir == w.dirs.end()) continue;
      fs::path changed = e->len ? dir->second / e->name : dir->second;
      if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && !is_unwatched_folder(e->name) &&
          dir->second != root)
        add_tree(w, changed, 1);
      std::error_code ec;
      fs::path rel = changed.lexically_relative(root);
      // A path outside the root gives a result starting with `..`, and then the whole path is
      // judged instead.
      if (rel.empty() || rel.native().starts_with("..")) rel = changed;
      if (counts_change(rel)) counted = true;
    }
  }
  return counted;
}

void watch_loop(Watch w, std::string lib, fs::path root) {
  while (true) {
    pollfd p{w.fd, POLLIN, 0};
    if (::poll(&p, 1, -1) <= 0) continue;
    if (!read_events(w, root)) continue;
    // The burst ends after a quiet spell.
    while (true) {
      pollfd q{w.fd, POLLIN, 0};
      // Each new event starts the 800 ms wait again, so a build is asked for after the last write
      // of a burst, not after the first.
      if (::poll(&q, 1, static_cast<int>(kQuiet.count())) <= 0) break;
      (void)read_events(w, root);
    }
    (void)request_build(lib, HarnessLocation{root, root, false});
  }
}

}  // namespace

bool is_unwatched_folder(std::string_view name) {
  return std::find(std::begin(kUnwatched), std::end(kUnwatched), name) != std::end(kUnwatched);
}

bool counts_change(const fs::path& relative) {
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (std::find(std::begin(kIgnoredNames), std::end(kIgnoredNames), name) != std::end(kIgnoredNames)) return false;
  }
  return true;
}

void ensure_watch(const std::string& folder, std::string_view lib, const fs::path& source) {
  bool first = false;
  // Looking at the flag and setting it happen in one call, so a second request for the same
  // library finds it set and leaves without another watch.
  change_entry(folder, [&](HarnessEntry& e) {
    first = !e.watching;
    e.watching = true;
  });
  if (!first) return;
  Watch w;
  w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Clearing the flag lets a later build request try again. Watch has no destructor, so the
  // descriptor must be closed by hand on these paths.
  auto give_up = [&] {
    if (w.fd >= 0) ::close(w.fd);
    change_entry(folder, [](HarnessEntry& e) { e.watching = false; });
  };
  if (w.fd < 0) return give_up();
  // The folder itself without its sub-folders, then each real sub-folder whole.
  int top = ::inotify_add_watch(w.fd, source.c_str(), kEvents);
  if (top >= 0) w.dirs[top] = source;
  std::error_code ec;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st) || is_unwatched_folder(it->path().filename().string())) continue;
    add_tree(w, it->path(), 1);
  }
  if (w.dirs.empty()) return give_up();
  try {
    runtime_threads::start_thread("harness-watch",
                                  [w, l = std::string(lib), s = source]() mutable { watch_loop(std::move(w), l, s); });
  } catch (...) {
    give_up();
  }
}

}  // namespace rez::harness_server
