/*
 * Reads skill folders without following symbolic links. walk_aux lists the names below a folder
 * and sets links apart, and read_no_follow then opens a single file and returns its text or an
 * errno. The calls share no state, so a file can change between the walk and the read, and the
 * open checks for a link again.
 */
#include "project/skills/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace rez::skills {

namespace fs = std::filesystem;

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

Result<std::string, int> read_no_follow(const fs::path& p) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO from hanging the open
  // before the type check.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(EINVAL);
  }
  std::string out;
  // Only a size hint; the loop reads until end of file.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
// The whole-file writer's temporary siblings: ".<name>.tmp-<hex>".
bool is_write_temp(std::string_view name) {
  return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
}
}  // namespace

Result<AuxWalk> walk_aux(const fs::path& dir) {
  AuxWalk out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return fail("read " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("read " + dir.string() + ": " + ec.message());
    const fs::path& p = it->path();
    const auto st = it->symlink_status(ec);
    if (ec) return fail("read " + p.string() + ": " + ec.message());
    std::string rel = p.lexically_relative(dir).generic_string();
    if (fs::is_symlink(st)) {
      out.links.push_back(std::move(rel));
      // The iterator does not descend into linked directories by default.
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    // Only the top-level SKILL.md is skipped; "docs/SKILL.md" stays in the list.
    if (rel == "SKILL.md" || is_write_temp(p.filename().string())) continue;
    out.files.push_back(std::move(rel));
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.links.begin(), out.links.end());
  return out;
}

}  // namespace rez::skills
