#pragma once
// The places the Files panel's routes work in, and the guard of the
// relative paths they are given: the top folder, the Files root, the home
// folder, and (read-only) the whole disk and the attached drives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::files_top {

// A refusal with its status (400, 403 or 404) and sentence.
struct Refused {
  std::uint16_t status = 400;
  std::string message;
};

struct FileSpace {
  enum class Kind : std::uint8_t { Top, Files, Home, Disk, Drive };
  Kind kind = Kind::Top;
  std::string drive;  // Drive: its canonical root
};

struct DriveEntry {
  std::string name;
  std::string path;
};

// The root of the system disk: "/".
std::string system_drive_root();
// The mounts under /media, /mnt and /run/media, sorted by name then path.
std::vector<DriveEntry> other_drives();
// The mount table the drives are read from (/proc/self/mountinfo unless a
// test sets another; an empty path puts the system's back).
void set_mountinfo_for_tests(const std::filesystem::path& file);
// The drives of a mountinfo text.
std::vector<DriveEntry> drives_of_mountinfo(std::string_view text);
const DriveEntry* find_drive(const std::vector<DriveEntry>& drives, std::string_view path);
// {home, disk, drives} of GET /api/fs/places.
json::Value places();

// Absent, "" or "top", "files", "home", "disk", "drive:<attached drive>";
// else 400 "unknown space '<s>'; use ...", or "'<p>' is not an attached
// drive (GET /api/fs/places lists them)".
Result<FileSpace, Refused> parse_space(const std::optional<std::string>& text);
// 403 for the disk and the drives: writes are not made there.
std::optional<Refused> read_only_refusal(const FileSpace& space);
// The base folder of the space.
Result<std::filesystem::path, Refused> space_base(const FileSpace& space, const std::filesystem::path& projects_root);

// `rel` under `folder`: relative, no "..", no hidden settings folder, no
// ".git"; the canonical path of what exists (else its parent) must stay
// inside the folder, component by component, and an existing path must
// open beneath it (openat2 RESOLVE_BENEATH where the kernel has it). Gives
// the joined path. 400 "that path must be relative to the folder it is
// asked in and stay inside it", 403 for a hidden folder or ".git", 404
// "'<rel>' does not exist" with `must_exist`.
Result<std::filesystem::path, Refused> resolve_rel(const std::filesystem::path& folder, std::string_view rel,
                                                   bool must_exist);

}  // namespace rez::files_top
