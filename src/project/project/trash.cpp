/*
 * Moves a folder to the trash under its id and a time stamp, then words the note that says where
 * it went. The path move_to_trash returns is what trash_label and trash_note work from.
 */
#include "project/project/trash.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace rez::project {

namespace fs = std::filesystem;

// "2024-01-02T03:04:05Z" becomes "20240102030405"; other characters, such as a fraction's dot, are
// kept.
std::string trash_stamp(std::string_view rfc3339) {
  std::string out;
  for (char c : rfc3339)
    if (c != ':' && c != '-' && c != 'T' && c != 'Z') out.push_back(c);
  return out;
}

Result<fs::path, std::error_code> move_to_trash(const fs::path& from, const fs::path& base, std::string_view id,
                                                std::string_view stamp) {
  const std::string name = std::string(id) + "-" + std::string(stamp);
  // A taken name leads to the next one: id-stamp, then id-stamp-2, id-stamp-3. Any other error
  // ends the loop, such as EXDEV, since a rename cannot cross file systems.
  for (unsigned n = 1;; ++n) {
    const fs::path to = base / (n == 1 ? name : name + "-" + std::to_string(n));
    // Never replace what is there: a rename onto an empty folder would.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    const int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(std::error_code(err, std::generic_category()));
  }
}

std::string_view trash_label(const fs::path& moved_to) {
  // Whole path components are compared, so a folder called "x.rez" does not match.
  for (const auto& part : moved_to)
    if (part == ".rez") return ".rez/trash";
  return ".trash";
}

std::string trash_note(const fs::path& moved_to) {
  return "moved to " + std::string(trash_label(moved_to)) + " \u2014 delete that directory yourself to erase it for good";
}

}  // namespace rez::project
