/*
 * Compares the files under each project folder with those of the pass before and publishes the
 * differences, one call per project. scan_pass collects size and modification time through
 * walk_project, merges the old and new maps, and returns the snapshot that the caller must hand to
 * the next pass. File contents are not read, so a change shows only through size or time.
 */
#include <algorithm>
#include <system_error>
#include <vector>

#include "files/fs_watch/fs_watch.hpp"
#include "service/bus/bus.hpp"

namespace rez::fs_watch {

namespace fs = std::filesystem;

namespace {

bool is_project_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "project.json", ec) || fs::exists(dir / "rez.json", ec);
}

bool is_unwatched_dir(const std::string& name) { return name == ".git" || name == "node_modules"; }

// The files of one project into `out`, keyed "<id>/<rel>"; false when the
// per-pass bound was reached.
bool walk_project(const fs::path& dir, const std::string& id, std::map<std::string, Seen>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A project folder that cannot be opened adds no files but still returns true, so the pass goes
  // on to the next project.
  if (ec) return true;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    // symlink_status does not follow links, so a link is neither a directory nor a regular file
    // here and is passed over.
    const auto st = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (is_unwatched_dir(entry.path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    // The map is shared by the projects of one pass, so the bound covers their files together, not
    // each project alone.
    if (out.size() >= kMostFilesPerPass) return false;
    Seen seen;
    seen.size = entry.file_size(sec);
    // A file that vanishes between listing and reading is left out, and the comparison then sees
    // it as removed.
    if (sec) continue;
    const auto mtime = entry.last_write_time(sec);
    if (sec) continue;
    seen.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    out.emplace(id + "/" + entry.path().lexically_relative(dir).generic_string(), seen);
  }
  return true;
}

void publish_project_changes(bus::ChangeBus& bus, const std::string& project, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  bus.publish(project, "files", std::nullopt, std::nullopt, std::move(paths), "watcher");
}

}  // namespace

Snapshot scan_pass(const fs::path& root, Snapshot snapshot, bus::ChangeBus& bus) {
  std::map<std::string, Seen> now;
  std::error_code ec;
  for (fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code sec;
    if (name.empty() || name[0] == '.' || !fs::is_directory(it->symlink_status(sec)) || sec) continue;
    if (!is_project_folder(it->path())) continue;
    if (!walk_project(it->path(), name, now)) break;
  }
  // With a counter of zero there is nothing to compare with; that pass only records, or every
  // existing file would be announced as new.
  if (snapshot.counter > 0) {
    // Both maps are in key order: one merge walk finds what was created,
    // changed or removed, grouped by project.
    std::map<std::string, std::vector<std::string>> changed;
    auto note = [&changed](const std::string& key) {
      // The project is a single folder name and holds no slash, so the first slash ends it:
      // "demo/src/a.txt" becomes project "demo" and path "src/a.txt".
      const auto slash = key.find('/');
      changed[key.substr(0, slash)].push_back(key.substr(slash + 1));
    };
    auto a = snapshot.files.begin();
    auto b = now.begin();
    // Example: old keys p/a, p/c and new keys p/b, p/c. p/a is smaller, so it was removed; p/b is
    // then smaller than p/c, so it was created; p/c is in both and is noted only if its Seen
    // differs.
    while (a != snapshot.files.end() || b != now.end()) {
      if (b == now.end() || (a != snapshot.files.end() && a->first < b->first)) {
        note(a->first);
        ++a;
      } else if (a == snapshot.files.end() || b->first < a->first) {
        note(b->first);
        ++b;
      } else {
        if (!(a->second == b->second)) note(b->first);
        ++a;
        ++b;
      }
    }
    for (auto& [project, paths] : changed) publish_project_changes(bus, project, std::move(paths));
  }
  snapshot.files = std::move(now);
  ++snapshot.counter;
  return snapshot;
}

}  // namespace rez::fs_watch
