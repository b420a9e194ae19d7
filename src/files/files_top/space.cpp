/*
 * Turns the space a request names into a base folder and decides whether a relative path may be
 * used under it. A request's text goes through parse_space to a FileSpace, space_base turns that
 * into a folder, and resolve_rel joins the path and checks it twice, first as written and then
 * with links followed. Writes have to ask read_only_refusal separately, since neither of the other
 * steps looks at it. Drives are read afresh from the mount table on each call; the one piece of
 * shared state is the table's path override, kept under a mutex.
 */
#include "files/files_top/space.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/files_top/root.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "files/tree_files/files.hpp"

namespace rez::files_top {

namespace fs = std::filesystem;

namespace {

// Shared by several checks in resolve_rel, so an absolute path, one that climbs out and one that
// leaves through a link all get the same answer.
constexpr std::string_view kOutside = "that path must be relative to the folder it is asked in and stay inside it";

// Guards mountinfo_override; it is held while the path is set or copied, not while the table is
// read.
std::mutex& mountinfo_mutex() {
  static std::mutex mu;
  return mu;
}
// Empty stands for the system's own table. The reference is to shared state, so take
// mountinfo_mutex before using it.
fs::path& mountinfo_override() {
  static fs::path p;
  return p;
}

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescape_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs all three octal digits: \040 gives 0*64 + 4*8 + 0 = 32, a space. A backslash
    // followed by anything else is kept as it stands.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::unexpected<Refused> refused(std::uint16_t status, std::string message) {
  return std::unexpected(Refused{status, std::move(message)});
}

// The canonical form of a path that may not exist: its longest existing
// prefix made canonical, the rest joined as written.
std::optional<fs::path> canonical_prefix(const fs::path& p) {
  // With only /f/a existing, /f/a/gone/x moves "x" and then "gone" into the tail, and the result
  // is the canonical /f/a with gone/x joined on.
  fs::path head = p, tail;
  std::error_code ec;
  while (true) {
    fs::path c = fs::canonical(head, ec);
    if (!ec) return tail.empty() ? c : c / tail;
    // Nothing is left to strip, so this ends the climb instead of looping on the root or an empty
    // path.
    if (!head.has_relative_path()) return std::nullopt;
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
}

// Whether the kernel opens the canonical relative path beneath the folder
// with no link on the way: a link swapped in after the check, or a path
// that leaves, fails; none when it cannot say (no openat2).
std::optional<bool> opens_beneath(const fs::path& folder, const std::string& rel) {
  // O_PATH gives a handle that only anchors the lookup, so the folder needs no read permission.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const int fd = filesys::open_resolving(dir, rel.empty() ? "." : rel, O_PATH | O_CLOEXEC,
                                         RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(dir);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // EXDEV means the lookup left the folder, ELOOP that it met a link. Other errors say nothing
  // about containment, so they give none, not false.
  if (err == EXDEV || err == ELOOP) return false;
  return std::nullopt;
}

json::Value drive_json(const DriveEntry& d) {
  return json::Value(json::Object{{"name", d.name}, {"path", d.path}, {"space", "drive:" + d.path}});
}

}  // namespace

std::string system_drive_root() { return "/"; }

void set_mountinfo_for_tests(const fs::path& file) {
  std::lock_guard lk(mountinfo_mutex());
  mountinfo_override() = file;
}

std::vector<DriveEntry> drives_of_mountinfo(std::string_view text) {
  std::vector<DriveEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // id parent major:minor root mount-point ...: the fifth field.
    std::size_t pos = 0;
    std::string_view field;
    // Runs of spaces are skipped before each field. A line with fewer than five fields leaves the
    // last one empty and is passed over below.
    for (int i = 0; i < 5; ++i) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const std::size_t f = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      field = line.substr(f, pos - f);
    }
    if (field.empty()) continue;
    const fs::path mount(unescape_field(field));
    // The three parents themselves do not count: a mount at /mnt is left out, one at /mnt/usb is
    // taken.
    bool under = false;
    for (const char* top : {"/media", "/mnt", "/run/media"})
      if (mount != fs::path(top) && paths::is_within(mount, top)) under = true;
    if (!under) continue;
    std::error_code ec;
    fs::path c = fs::canonical(mount, ec);
    // A mount point that cannot be resolved or is not a folder is dropped without failing the rest
    // of the list.
    if (ec || !fs::is_directory(c, ec)) continue;
    const std::string name = c.filename().empty() ? c.string() : c.filename().string();
    out.push_back({name, c.string()});
  }
  std::sort(out.begin(), out.end(), [](const DriveEntry& a, const DriveEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return fs::path(a.path) < fs::path(b.path);
  });
  // The name comes from the canonical path, so equal paths have equal names and the sort has put
  // them side by side, as unique needs.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const DriveEntry& a, const DriveEntry& b) { return fs::path(a.path) == fs::path(b.path); }),
            out.end());
  return out;
}

std::vector<DriveEntry> other_drives() {
  fs::path file;
  {
    std::lock_guard lk(mountinfo_mutex());
    // The path is copied under the lock, so the reading below goes on without it.
    file = mountinfo_override().empty() ? fs::path("/proc/self/mountinfo") : mountinfo_override();
  }
  std::ifstream in(file, std::ios::binary);
  // An unreadable table counts as no drives, not as an error.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return drives_of_mountinfo(ss.str());
}

// The pointer is into the caller's vector and lasts only as long as that vector is alive and
// unchanged.
const DriveEntry* find_drive(const std::vector<DriveEntry>& drives, std::string_view path) {
  for (const auto& d : drives)
    if (paths::same_path(d.path, path, false)) return &d;
  return nullptr;
}

json::Value places() {
  const fs::path home = paths::home_dir();
  json::Array drives;
  for (const auto& d : other_drives()) drives.push_back(drive_json(d));
  return json::Value(json::Object{
      {"home", json::Object{{"path", canonical_display(home).value_or(home.string())}, {"space", "home"}}},
      {"disk", json::Object{{"path", system_drive_root()}, {"space", "disk"}}},
      {"drives", std::move(drives)}});
}

Result<FileSpace, Refused> parse_space(const std::optional<std::string>& text) {
  // Matching is exact and case-sensitive: "Home" falls through to the refusal at the end.
  if (!text || text->empty() || *text == "top") return FileSpace{FileSpace::Kind::Top, {}};
  if (*text == "files") return FileSpace{FileSpace::Kind::Files, {}};
  if (*text == "home") return FileSpace{FileSpace::Kind::Home, {}};
  if (*text == "disk") return FileSpace{FileSpace::Kind::Disk, {}};
  if (text->starts_with("drive:")) {
    const std::string given = text->substr(6);
    const std::string attached = "'" + given + "' is not an attached drive (GET /api/fs/places lists them)";
    // The list holds canonical paths, so the given one is made canonical before comparing. A path
    // that fails here gets the same sentence as one that is not a drive.
    auto c = canonical_display(given);
    if (!c) return refused(400, attached);
    const auto drives = other_drives();
    const DriveEntry* d = find_drive(drives, *c);
    if (!d) return refused(400, attached);
    // The listed path is stored, not the text that was given; it is copied while drives is still
    // alive.
    return FileSpace{FileSpace::Kind::Drive, d->path};
  }
  return refused(400, "unknown space '" + *text + "'; use 'files', 'home', 'disk', 'drive:<path>' or leave it out");
}

std::optional<Refused> read_only_refusal(const FileSpace& space) {
  // None means only that the kind of space does not forbid writing; the path still has to pass
  // resolve_rel.
  if (space.kind != FileSpace::Kind::Disk && space.kind != FileSpace::Kind::Drive) return std::nullopt;
  return Refused{403,
                 "the whole disk and attached drives are read-only here; change files there in the file manager, or "
                 "under the home folder"};
}

Result<fs::path, Refused> space_base(const FileSpace& space, const fs::path& projects_root) {
  switch (space.kind) {
    case FileSpace::Kind::Top: {
      auto t = resolve_top(projects_root);
      if (!t) return refused(400, t.error().message);
      return fs::path(t->path);
    }
    case FileSpace::Kind::Files: {
      auto r = resolve_root(projects_root);
      if (!r) return refused(400, r.error().message);
      return fs::path(r->path);
    }
    case FileSpace::Kind::Home: {
      auto h = canonical_display(paths::home_dir());
      if (!h) return refused(400, "the home folder: " + h.error().message);
      return fs::path(*h);
    }
    case FileSpace::Kind::Disk:
      return fs::path(system_drive_root());
    case FileSpace::Kind::Drive:
      return fs::path(space.drive);
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum.
  return fs::path(system_drive_root());
}

Result<fs::path, Refused> resolve_rel(const fs::path& folder, std::string_view rel, bool must_exist) {
  const std::string r(text::trim(rel));
  // A leading backslash is refused like a leading slash, but one further in is an ordinary
  // character here: "a\b" is a single name.
  if (fs::path(r).is_absolute() || r.starts_with('/') || r.starts_with('\\') || fs::path(r).has_root_name())
    return refused(400, std::string(kOutside));
  if (auto checked = tree_files::check_relative(r); !checked) return refused(400, std::string(kOutside));
  const fs::path joined = r.empty() ? folder : folder / r;
  if (auto why = protected_paths::hidden_settings_path(joined)) return refused(403, *why);
  const std::string git = "'.git' is not part of what this panel shows";
  if (tree_files::has_git_segment(r)) return refused(403, git);
  std::error_code ec;
  // symlink_status does not follow the last link, so a link whose target is gone still counts as
  // existing.
  const bool exists = fs::exists(fs::symlink_status(joined, ec));
  if (!exists && must_exist) return refused(404, "'" + (r.empty() ? std::string(".") : r) + "' does not exist");
  // A path yet to be created is judged by its parent: for "a/new.txt" the folder "a" must lie
  // inside.
  const fs::path probe = exists ? joined : joined.parent_path();
  // What the path is once links are followed must stay inside the folder:
  // the existing part made canonical, the rest as written.
  const auto base = fs::canonical(folder, ec);
  if (ec) return refused(400, std::string(kOutside));
  const auto c = canonical_prefix(probe);
  // With "out" linking to a folder elsewhere, "out/new.txt" passes the checks on its text and is
  // refused here.
  if (!c || !tree_files::is_inside(base, *c)) return refused(400, std::string(kOutside));
  // The hidden-folder and .git checks run again on the canonical path, because a link with a
  // harmless name can lead to either.
  if (auto why = protected_paths::hidden_settings_path(*c)) return refused(403, *why);
  for (const auto& part : *c)
    if (part == ".git") return refused(403, git);
  // The relative part is taken from the canonical path, which has no links left, so a link met
  // while opening appeared after the check. An answer of none leaves the result of the checks
  // above standing.
  if (exists)
    if (auto beneath = opens_beneath(base, c->lexically_relative(base) == "." ? std::string() : c->lexically_relative(base).string());
        beneath && !*beneath)
      return refused(400, std::string(kOutside));
  // The path comes back as it was asked for, not in canonical form: "near/b/n.txt" keeps "near"
  // even when that is a link.
  return joined;
}

}  // namespace rez::files_top
