// The credential guard's allow list, <root>/.local/guard-allow.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sync/records/records.hpp"

namespace rez::sync::records {

std::filesystem::path allow_path(const std::filesystem::path& project_root) {
  return project_root / ".local" / "guard-allow.json";
}

// A file that is missing, cannot be opened or does not parse gives an empty list rather than an
// error.
std::set<std::string> load_allow_list(const std::filesystem::path& project_root) {
  std::ifstream in(allow_path(project_root), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto file = json::read<AllowFile>(text.str());
  if (!file) return {};
  return {file->allow.begin(), file->allow.end()};
}

// Reads the list, adds the entry and replaces the whole file through a temporary one, so a reader
// sees either the old list or the new. The set drops duplicates and keeps the entries sorted.
Status add_allow_entry(const std::filesystem::path& project_root, const std::string& entry) {
  auto set = load_allow_list(project_root);
  set.insert(entry);
  const auto dir = project_root / ".local";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("could not make " + dir.string() + ": " + ec.message());
  const std::string bytes = json::to_json_pretty(AllowFile{{set.begin(), set.end()}}) + "\n";
  const auto tmp = dir / "guard-allow.json.tmp";
  // Mode 0600 lets only the owner read a newly created file. O_TRUNC clears what an interrupted
  // run may have left.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("could not write " + tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the write before any byte is taken; the same part is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail("could not write " + tmp.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("could not write " + tmp.string() + ": " + std::strerror(errno));
  // Both names are in one folder, so the rename replaces the old file in a single step.
  std::filesystem::rename(tmp, allow_path(project_root), ec);
  if (ec) return fail("could not replace " + allow_path(project_root).string() + ": " + ec.message());
  return {};
}

}  // namespace rez::sync::records
